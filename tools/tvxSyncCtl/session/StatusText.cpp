/*
 * Turns the service's status reply into typed fields, and writes it out again as JSON. parseStatus
 * first splits the text into key and value pairs, then fills the state, counters and speeds from
 * them, keeping the pairs in the result. statusJson works from those pairs and not from the typed
 * fields, so a line that has no field of its own still reaches the output. Both take a speed apart
 * with the same check, and strings are quoted by jsonString.
 */
#include "StatusText.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Keys whose values statusJson writes without quotes. A key that is not listed still gets printed,
// as a string.
const char* const kNumberFields[] = {
    "SourceOffset",   "DestinationOffset", "Length",         "BlockSize",      "BlockCount",       "AlignSize",
    "ReadLocalSize", "SameDataSize",      "ReadRemoteSize", "WriteLocalSize", "UsedSeconds", "FailedSectorCount",
};
const char kSpeedUnit[] = " MB/s";

bool isNumberField(const std::string& key)
{
    for (const char* f : kNumberFields) {
        if (key == f) return true;
    }
    return false;
}

bool isSpeedField(const std::string& key) { return key == "CurrentSpeed" || key == "AverageSpeed"; }

// An optional minus sign and decimal digits.
bool isInteger(const std::string& s)
{
    // Empty text and a lone "-" both leave i equal to the size, so neither counts as a number.
    size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Digits, a point and one or more digits, optionally signed: what "%0.1f"
// prints for a finite value.
bool isDecimal(const std::string& s)
{
    size_t point = s.find('.');
    if (point == std::string::npos) return isInteger(s);
    // "-0.5" splits into "-0" and "5" and passes; ".5" fails on its empty whole part, "12." on its
    // empty fraction.
    std::string whole = s.substr(0, point), frac = s.substr(point + 1);
    if (frac.empty()) return false;
    for (char c : frac) {
        if (c < '0' || c > '9') return false;
    }
    return isInteger(whole);
}

// Leaves *out untouched on failure. The digits are checked before the conversion because strtoull
// would also take leading blanks and a sign.
bool toCounter(const std::string& s, uint64_t* out)
{
    if (s.empty() || s.size() > 20) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    // The largest 64-bit value, 18446744073709551615, has 20 digits, but so do larger numbers:
    // those pass the length check and are caught by the ERANGE that strtoull sets. It does not
    // clear errno itself, hence the reset.
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno != 0) return false;
    *out = v;
    return true;
}

// The speed's number without its unit; false when it is not one.
bool speedNumber(const std::string& value, std::string* number)
{
    // "12.5 MB/s" has 9 characters and the unit 5, so the number is the first 4. A value shorter
    // than the unit is compared from 0 and cannot match.
    size_t unit = value.size() >= std::strlen(kSpeedUnit) ? value.size() - std::strlen(kSpeedUnit) : 0;
    if (value.compare(unit, std::string::npos, kSpeedUnit) != 0) return false;
    *number = value.substr(0, unit);
    return isDecimal(*number);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when there is none.
size_t utf8Length(const std::string& s, size_t i)
{
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    unsigned min;
    unsigned cp;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) { n = 2; min = 0x80; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; min = 0x800; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; min = 0x10000; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past the last code point: C0 80 decodes to 0,
    // below the 0x80 that two bytes must reach, while C3 A9 gives 0xE9 and passes.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

}  // namespace

std::string JobStatus::value(const std::string& key) const
{
    for (const auto& kv : lines) {
        if (kv.first == key) return kv.second;
    }
    return "";
}

uint64_t doneBytes(const JobStatus& st) { return st.sameDataSize + st.writeLocalSize; }

// Works on a local copy, so *status changes only when the whole text has parsed.
bool parseStatus(const std::string& text, JobStatus* status)
{
    JobStatus s;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty()) continue;
        // Splits at the first '=', so a value may itself contain one.
        size_t eq = line.find('=');
        if (eq == std::string::npos) return false;
        s.lines.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
    bool sawStatus = false;
    for (const auto& kv : s.lines) {
        const std::string& key = kv.first;
        const std::string& value = kv.second;
        uint64_t* counter = nullptr;
        if (key == "Status") {
            if (!parseJobState(value, &s.state)) return false;
            sawStatus = true;
        } else if (key == "MicroScan") {
            s.microscan = value == "yes";
        } else if (key == "Length") {
            counter = &s.length;
        } else if (key == "ReadLocalSize") {
            counter = &s.readLocalSize;
        } else if (key == "SameDataSize") {
            counter = &s.sameDataSize;
        } else if (key == "ReadRemoteSize") {
            counter = &s.readRemoteSize;
        } else if (key == "WriteLocalSize") {
            counter = &s.writeLocalSize;
        } else if (isSpeedField(key)) {
            std::string number;
            if (!speedNumber(value, &number)) return false;
            (key == "CurrentSpeed" ? s.currentSpeed : s.averageSpeed) = std::strtod(number.c_str(), nullptr);
        }
        // Counter keys have set the pointer above; for other keys it is null and the value is kept
        // as text only.
        if (counter != nullptr && !toCounter(value, counter)) return false;
    }
    if (!sawStatus) return false;
    *status = s;
    return true;
}

std::string statusJson(const JobStatus& status)
{
    std::string out = "{";
    bool first = true;
    for (const auto& kv : status.lines) {
        if (!first) out += ",";
        first = false;
        out += jsonString(kv.first) + ":";
        std::string number;
        // A value that does not look like its key's type falls through to the last branch and
        // becomes a string, instead of failing the call. Numbers are copied as the service wrote
        // them, with no rounding through a double.
        if (isNumberField(kv.first) && isInteger(kv.second)) {
            out += kv.second;
        } else if (isSpeedField(kv.first) && speedNumber(kv.second, &number)) {
            out += number;
        } else if (kv.first == "MicroScan" && (kv.second == "yes" || kv.second == "no")) {
            out += kv.second == "yes" ? "true" : "false";
        } else {
            out += jsonString(kv.second);
        }
    }
    return out + "}";
}

std::string jsonString(const std::string& text)
{
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = utf8Length(text, i);
        char esc[8];
        if (n == 0) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text, i, n);
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
        i += n;
    }
    return out + "\"";
}
