#ifndef TVXSYNCCTL_OPTIONTABLE_H
#define TVXSYNCCTL_OPTIONTABLE_H

#include <cstddef>
#include <string>
#include <vector>

// The options of each of the client's commands as one table: a row says an
// option's names, what it takes, its words in the help text and how its
// value is applied, and both the command line (getopt_long) and the help
// text's option lines come from the table, so that an option is added in
// one place. A command's rows are typed by what they fill in
// (CommandOption<Target>; sync's own rows, SyncOption, also say which are
// keys of a configuration file); OptionSpec is what every row has.

// FLAG: --NAME. SWITCH: a flag that the command line can also turn off
// (a key of a file may have turned it on): --NAME, --NAME=WORD (yes, no, ...)
// or --no-NAME, whose value is "no". VALUE: --NAME V. OPTIONAL_VALUE:
// --NAME or --NAME=V.
enum Takes { FLAG, SWITCH, VALUE, OPTIONAL_VALUE };

struct OptionSpec {
    const char* name;     // the long option
    char letter;          // the short option, 0 for none
    Takes takes;
    const char* argName;  // in the help text ("PATH", "[=SECONDS]"), nullptr for none
    const char* help;     // in the help text, wrapped
};

// The width of the help texts.
constexpr size_t kHelpWidth = 80;

// One option as the command line gives it: its row, and its value ("yes"
// for a flag, and for a switch given alone, "no" for --no-NAME, "" for an
// optional value left out).
struct GivenOption {
    size_t row;
    std::string value;
};

enum class Parsed { RUN, HELP, USAGE_ERROR };

// Reads the options of `words` (words[0] is the command word, which stands
// where a program name would, so that getopt_long reports a bad option
// itself as "tvxSyncCtl COMMAND: ...") by the rows `specs` and -h, --help,
// in the order given. USAGE_ERROR with *message "" when getopt_long has said
// why, or naming a word left after the options.
Parsed parseOptions(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs,
                    std::vector<GivenOption>* given, std::string* message);

// The help text's lines of the rows: each row's names from `indent`
// ("-s, --source PATH", or "    --json" without a letter), its help from
// `column` (on a line of its own when the names reach it), wrapped to
// kHelpWidth.
std::string optionLines(const std::vector<OptionSpec>& specs, size_t indent, size_t column);

// `text` wrapped to lines of at most kHelpWidth columns; every line but the
// first is indented by `indent` blanks (the first is taken to start there).
std::string wrap(const std::string& text, size_t indent);

// The rows of any table whose rows have OptionSpec's fields.
template <typename Row, size_t N>
std::vector<OptionSpec> specsOf(const Row (&rows)[N])
{
    std::vector<OptionSpec> specs;
    for (const Row& r : rows) specs.push_back({r.name, r.letter, r.takes, r.argName, r.help});
    return specs;
}

// A row of a command whose options go into a Target.
template <typename Target>
struct CommandOption {
    const char* name;
    char letter;
    Takes takes;
    const char* argName;
    const char* help;
    // Applies the value to *target; false with *message when it is bad.
    // `label` names the option ("--length").
    bool (*apply)(const std::string& label, const std::string& value, Target* target, std::string* message);
};

// Parses `words` by `rows` and applies each option, in the order given.
template <typename Target, size_t N>
Parsed parseCommand(const std::vector<std::string>& words, const CommandOption<Target> (&rows)[N], Target* target,
                    std::string* message)
{
    std::vector<GivenOption> given;
    const Parsed parsed = parseOptions(words, specsOf(rows), &given, message);
    if (parsed != Parsed::RUN) return parsed;
    for (const GivenOption& g : given) {
        const CommandOption<Target>& row = rows[g.row];
        if (!row.apply(std::string("--") + row.name, g.value, target, message)) return Parsed::USAGE_ERROR;
    }
    return Parsed::RUN;
}

#endif
