/*
 * Turns rows of OptionSpec into a getopt_long call and, from the same rows, into the help text's
 * option lines. parseOptions() gives each row a number for getopt_long to return, maps that number
 * back to the row and records the row with its value; applying the values is left to the caller.
 * optionLines() sets names and help in two columns and uses wrap() for the second.
 */
#include "OptionTable.h"

#include <getopt.h>

#include <sstream>

namespace {

// getopt_long's value of the rows without a letter (kLongBase + row), of a
// switch's --no-NAME (kNoBase + row), and of --help.
const int kLongBase = 256;
// Far above kLongBase, to keep the ranges apart: for row 3 without a letter, --NAME returns 259
// and --no-NAME returns 65539.
const int kNoBase = 1 << 16;
const int kHelp = 'h';

int valueOf(const OptionSpec& s, size_t row) { return s.letter != 0 ? s.letter : kLongBase + static_cast<int>(row); }

}  // namespace

Parsed parseOptions(const std::vector<std::string>& words, const std::vector<OptionSpec>& specs,
                    std::vector<GivenOption>* given, std::string* message)
{
    std::vector<option> longOptions;
    std::string shortOptions;
    std::vector<std::string> noNames;  // the switches' --no-NAME, kept while getopt_long reads them
    // longOptions keeps c_str() pointers into these strings. A reallocation could leave them
    // dangling, so room for the largest case, every row a switch, is taken up front.
    noNames.reserve(specs.size());
    for (size_t i = 0; i < specs.size(); ++i) {
        const OptionSpec& s = specs[i];
        const int has = s.takes == FLAG ? no_argument : s.takes == VALUE ? required_argument : optional_argument;
        longOptions.push_back({s.name, has, nullptr, valueOf(s, i)});
        // A switch's letter takes no value: -q alone.
        if (s.letter != 0) shortOptions += std::string(1, s.letter) + (has == required_argument ? ":" : "");
        if (s.takes == SWITCH) {
            noNames.push_back(std::string("no-") + s.name);
            longOptions.push_back({noNames.back().c_str(), no_argument, nullptr, kNoBase + static_cast<int>(i)});
        }
    }
    longOptions.push_back({"help", no_argument, nullptr, kHelp});
    longOptions.push_back({nullptr, 0, nullptr, 0});
    shortOptions += "h";

    std::string label = "tvxSyncCtl " + words[0];
    // getopt_long may reorder its argument array, so it gets pointers into copies and `words`
    // stays as it was.
    std::vector<std::string> copies(words.begin() + 1, words.end());
    std::vector<char*> args = {&label[0]};
    for (std::string& c : copies) args.push_back(&c[0]);
    args.push_back(nullptr);
    const int argc = static_cast<int>(args.size()) - 1;
    // Zero makes glibc start a new scan and forget its state from an earlier call.
    optind = 0;
    int c;
    // By default glibc moves words that are not options to the end, so a stray word is reported
    // only after the options behind it, and a --help behind it still wins.
    while ((c = getopt_long(argc, args.data(), shortOptions.c_str(), longOptions.data(), nullptr)) != -1) {
        if (c == kHelp) return Parsed::HELP;
        if (c >= kNoBase) {
            given->push_back({static_cast<size_t>(c - kNoBase), "no"});
            continue;
        }
        size_t i = 0;
        while (i < specs.size() && c != valueOf(specs[i], i)) ++i;
        // A bad option comes back as '?', which matches no row; getopt_long has already printed
        // the reason.
        if (i == specs.size()) {
            message->clear();
            return Parsed::USAGE_ERROR;
        }
        const char* alone = specs[i].takes == VALUE || specs[i].takes == OPTIONAL_VALUE ? "" : "yes";
        given->push_back({i, specs[i].takes == FLAG || optarg == nullptr ? alone : optarg});
    }
    if (optind < argc) {
        *message = std::string("unexpected argument '") + args[static_cast<size_t>(optind)] + "'";
        return Parsed::USAGE_ERROR;
    }
    return Parsed::RUN;
}

std::string optionLines(const std::vector<OptionSpec>& specs, size_t indent, size_t column)
{
    std::string out;
    for (const OptionSpec& s : specs) {
        std::string head = std::string(indent, ' ') + (s.letter != 0 ? std::string("-") + s.letter + ", " : "    ") +
                           "--" + s.name;
        if (s.argName != nullptr) head += (s.takes == OPTIONAL_VALUE ? "" : " ") + std::string(s.argName);
        if (s.takes == SWITCH) head += std::string(", --no-") + s.name;
        // With column 25, "  -h, --help" (12 characters) gets 13 blanks. Names of 24 still get one
        // blank; from 25 on the help moves to the next line.
        head += head.size() + 1 > column ? "\n" + std::string(column, ' ') : std::string(column - head.size(), ' ');
        out += head + wrap(s.help, column);
    }
    return out;
}

std::string wrap(const std::string& text, size_t indent)
{
    std::istringstream words(text);
    std::string out, line, word;
    while (words >> word) {
        // At indent 25 this leaves 55 columns of text. The line.empty() test lets a longer word
        // stand on its own line uncut, with no empty line before it.
        if (!line.empty() && indent + line.size() + 1 + word.size() > kHelpWidth) {
            out += line + "\n" + std::string(indent, ' ');
            line.clear();
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return out + line + "\n";
}
