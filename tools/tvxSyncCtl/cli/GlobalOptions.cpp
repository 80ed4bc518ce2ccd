/*
 * Takes the leading --timeout words off the command line, so that what is left for the caller
 * starts with the command word or another option, such as --help. The table below feeds only the
 * help lines; the loop matches --timeout by hand, so a new row needs code there too. The last
 * --timeout given wins.
 */
#include "GlobalOptions.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "OptionTable.h"

namespace {

const OptionSpec kGlobalOptions[] = {
    {"timeout", 0, VALUE, "SECONDS",
     "give up on a request when the service has not accepted and answered it within SECONDS (default 30)"},
    {"help", 'h', FLAG, nullptr, "show this text"},
};

const char kTimeout[] = "--timeout";

// The value of --timeout: seconds above 0, at most a day (a longer wait is
// a mistake, and it keeps the milliseconds well inside an int for poll()).
bool timeoutValue(const std::string& value, GlobalOptions* options, std::string* message)
{
    char* end = nullptr;
    errno = 0;
    double s = std::strtod(value.c_str(), &end);
    // "inf" and "nan" parse without setting errno, and a NaN would pass both range tests, hence
    // isfinite(). The *end test refuses a trailing unit, as in "30s".
    if (end == value.c_str() || *end != '\0' || errno != 0 || !std::isfinite(s) || s <= 0 || s > 86400) {
        *message = "bad --timeout '" + value + "': give a number of seconds above 0, at most 86400";
        return false;
    }
    // 0.0001 s rounds to 0 ms, which the next line raises to 1, so the bound stays positive.
    long long ms = std::llround(s * 1000);
    options->bound = std::chrono::milliseconds(ms > 0 ? ms : 1);
    return true;
}

}  // namespace

bool parseGlobalOptions(std::vector<std::string>* words, GlobalOptions* options, std::string* message)
{
    const std::string withValue = std::string(kTimeout) + "=";
    size_t i = 0;
    while (i < words->size() && ((*words)[i] == kTimeout || (*words)[i].compare(0, withValue.size(), withValue) == 0)) {
        std::string value;
        if ((*words)[i] != kTimeout) {
            value = (*words)[i].substr(withValue.size());
        } else if (i + 1 < words->size()) {
            value = (*words)[++i];
        } else {
            *message = "--timeout needs a number of seconds";
            return false;
        }
        if (!timeoutValue(value, options, message)) return false;
        ++i;
    }
    // Reached only when every value was good: after a failure *words is unchanged, though `bound`
    // may already hold an earlier --timeout.
    words->erase(words->begin(), words->begin() + static_cast<long>(i));
    return true;
}

std::string globalOptionLines() { return optionLines(specsOf(kGlobalOptions), 2, 25); }
