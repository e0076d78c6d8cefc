/*
 * Turns raw text from /proc into numbers, ranges and redacted copies, walking it with a pointer
 * and an end and relying on no terminator in the input. The small field parsers move the caller's
 * pointer forward and return false on a mismatch, so the line parsers chain them in the order of
 * the text. One rule, SecretPartOfArgument, decides both what the command-line redaction hides and
 * which values the span search reports. Those spans, like the ones from the environment, have the
 * form ScrubSecrets takes along with the text they index.
 */
#include "util/minidump_text.h"

namespace kelvane::minidump {

namespace {

// Stops at the first character that is not a hex digit and leaves p there, so the caller can check
// the separator. "7f-" gives 7 << 4 | 15 = 127 with p on the '-'. No digits at all is a failure.
bool ParseHexField(const char*& p, const char* end, uint64_t* value) {
  const char* begin = p;
  uint64_t result = 0;
  while (p < end) {
    const char c = *p;
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      break;
    }
    // The limit counts digits, so leading zeros use it up too; a 17th digit fails before the shift
    // could push bits out.
    if (p - begin >= 16) return false;  // more than 64 bits
    result = result << 4 | static_cast<uint64_t>(digit);
    ++p;
  }
  *value = result;
  return p > begin;
}

bool ParseDecimalField(const char*& p, const char* end, uint64_t* value) {
  const char* begin = p;
  uint64_t result = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    const uint64_t digit = static_cast<uint64_t>(*p - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly UINT64_MAX and passes, while 6 lowers the bound to 1844674407370955160 and
    // fails.
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
    ++p;
  }
  *value = result;
  return p > begin;
}

void SkipBlanks(const char*& p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t')) ++p;
}

bool Expect(const char*& p, const char* end, char c) {
  if (p >= end || *p != c) return false;
  ++p;
  return true;
}

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only `text` is lowered, so `word` must already be lower case or it can never match.
bool ContainsIgnoringCase(const char* text, size_t length, const char* word) {
  size_t word_length = 0;
  while (word[word_length] != '\0') ++word_length;
  for (size_t i = 0; i + word_length <= length; ++i) {
    size_t j = 0;
    while (j < word_length && LowerAscii(text[i + j]) == word[j]) ++j;
    if (j == word_length) return true;
  }
  return false;
}

bool StartsWith(const char* text, size_t length, const char* prefix, size_t prefix_length) {
  if (length < prefix_length) return false;
  for (size_t i = 0; i < prefix_length; ++i) {
    if (text[i] != prefix[i]) return false;
  }
  return true;
}

// Appends `length` bytes if they fit whole; false (nothing written) otherwise.
bool AppendWholeText(char* out, size_t capacity, size_t* used, const char* data, size_t length) {
  // `*used` never exceeds `capacity`, which keeps this subtraction from wrapping; comparing the
  // room left also avoids overflow in a sum.
  if (capacity - *used < length) return false;
  for (size_t i = 0; i < length; ++i) out[*used + i] = data[i];
  *used += length;
  return true;
}

// Whether a command-line argument carries a secret and where its secret part starts: the
// value of "-D<name>=" and "--<name>=" with a secret name, or all of the argument after a
// bare secret "--<name>" (`*hide_next` carries that from one argument to the next).
bool SecretPartOfArgument(const char* arg, size_t arg_length, bool* hide_next,
                          size_t* value_start) {
  // A pending hide wins over the argument's own form: value_start 0 hides all of it, and the flag
  // is cleared so that just one argument is affected.
  if (*hide_next) {
    *hide_next = false;
    *value_start = 0;
    return true;
  }
  const size_t prefix =
      StartsWith(arg, arg_length, "--", 2) || StartsWith(arg, arg_length, "-D", 2) ? 2 : 0;
  size_t equals = 0;
  while (equals < arg_length && arg[equals] != '=') ++equals;
  // With a prefix present, the first '=' lies at index 2 or later, so `equals - prefix` cannot
  // wrap. For "--token=abc" equals is 7, the name is the five bytes "token" and the value starts
  // at 8.
  if (prefix > 0 && equals < arg_length && IsSecretOptionName(arg + prefix, equals - prefix)) {
    *value_start = equals + 1;
    return true;
  }
  // "--password value": the value is the next argument.
  *hide_next = arg_length > 2 && arg[0] == '-' && arg[1] == '-' && equals == arg_length &&
               IsSecretOptionName(arg + 2, arg_length - 2);
  return false;
}

}  // namespace

// The fields are read strictly left to right, each parser starting where the last one stopped. A
// mapping without a name still succeeds, with path_length 0.
bool ParseMapsLine(const char* line, size_t length, MapsLine* out) {
  const char* p = line;
  const char* end = line + length;
  if (!ParseHexField(p, end, &out->start) || !Expect(p, end, '-') ||
      !ParseHexField(p, end, &out->end) || out->end < out->start) {
    return false;
  }
  SkipBlanks(p, end);
  // The four permission characters, such as "r-xp", are read by position, so all four must be
  // there before p[2] is touched.
  if (end - p < 4) return false;
  out->readable = p[0] == 'r';
  out->executable = p[2] == 'x';
  p += 4;
  SkipBlanks(p, end);
  if (!ParseHexField(p, end, &out->offset)) return false;
  SkipBlanks(p, end);
  uint64_t ignored;  // device major:minor
  if (!ParseHexField(p, end, &ignored) || !Expect(p, end, ':') ||
      !ParseHexField(p, end, &ignored)) {
    return false;
  }
  SkipBlanks(p, end);
  if (!ParseDecimalField(p, end, &out->inode)) return false;
  SkipBlanks(p, end);
  out->path = p;
  out->path_length = static_cast<size_t>(end - p);
  return true;
}

bool ParseStatArgumentRange(const char* text, size_t length, uint64_t* arg_start,
                            uint64_t* env_end) {
  // The command name (field 2) may hold blanks and parentheses: fields restart after the
  // last ')'.
  size_t close = length;
  // Searches backwards, because a name such as "a) b" would end the search too early from the
  // front. `close` stays equal to `length` when there is no ')'.
  for (size_t i = length; i > 0; --i) {
    if (text[i - 1] == ')') {
      close = i - 1;
      break;
    }
  }
  if (close == length) return false;
  const char* p = text + close + 1;
  const char* end = text + length;
  // The name just passed is field 2, so the first token after it becomes field 3. Fields 48 to 51
  // land in values[0] to values[3]; the middle two must be numbers as well, though they are not
  // returned.
  int field = 2;
  uint64_t values[4] = {};
  while (p < end && field < 51) {
    SkipBlanks(p, end);
    if (p >= end) break;
    ++field;
    if (field >= 48) {
      if (!ParseDecimalField(p, end, &values[field - 48])) return false;
    }
    while (p < end && *p != ' ' && *p != '\n') ++p;
  }
  if (field < 51) return false;
  *arg_start = values[0];
  *env_end = values[3];
  return true;
}

bool IsSecretOptionName(const char* name, size_t length) {
  static const char* const kSecretWords[] = {"password", "secret", "key", "token", "credential"};
  for (const char* word : kSecretWords) {
    if (ContainsIgnoringCase(name, length, word)) return true;
  }
  return false;
}

size_t RedactDumpCommandLine(const char* in, size_t length, char* out, size_t capacity) {
  size_t used = 0;
  size_t position = 0;
  bool hide_next = false;
  // An argument ends at a NUL or at the end of the input, and the output gets a NUL after each one
  // either way. "--token=abc" becomes "--token=<redacted>".
  while (position < length) {
    size_t arg_end = position;
    while (arg_end < length && in[arg_end] != '\0') ++arg_end;
    const char* arg = in + position;
    const size_t arg_length = arg_end - position;
    position = arg_end + 1;  // past the NUL (or the end)

    const size_t before = used;
    size_t value_start = 0;
    bool ok;
    if (SecretPartOfArgument(arg, arg_length, &hide_next, &value_start)) {
      ok =
          AppendWholeText(out, capacity, &used, arg, value_start) &&
          AppendWholeText(out, capacity, &used, kDumpRedactedValue, sizeof(kDumpRedactedValue) - 1);
    } else {
      ok = AppendWholeText(out, capacity, &used, arg, arg_length);
    }
    // The one byte copied from "" is its terminator, which separates the arguments.
    if (!ok || !AppendWholeText(out, capacity, &used, "", 1)) {
      // The argument may be partly in `out` already; returning the count from before it leaves
      // those bytes outside the result.
      return before;  // cut at an argument boundary
    }
  }
  return used;
}

size_t FindCommandLineSecrets(const char* in, size_t length, SecretSpan* out, size_t capacity) {
  size_t found = 0;
  size_t position = 0;
  bool hide_next = false;
  while (position < length && found < capacity) {
    size_t arg_end = position;
    while (arg_end < length && in[arg_end] != '\0') ++arg_end;
    size_t value_start = 0;
    // An empty value, as in "--token=", is not stored. Offsets count from the start of `in`:
    // "--token=abc" at position 0 gives {8, 3}.
    if (SecretPartOfArgument(in + position, arg_end - position, &hide_next, &value_start) &&
        position + value_start < arg_end) {
      out[found++] = {position + value_start, arg_end - position - value_start};
    }
    position = arg_end + 1;
  }
  return found;
}

size_t FindEnvironmentSecrets(const char* in, size_t length, SecretSpan* out, size_t capacity) {
  size_t found = 0;
  size_t position = 0;
  while (position < length && found < capacity) {
    size_t entry_end = position;
    while (entry_end < length && in[entry_end] != '\0') ++entry_end;
    size_t equals = position;
    while (equals < entry_end && in[equals] != '=') ++equals;
    // Demands both an '=' and at least one byte after it. "API_KEY=abc" has equals at 7 and yields
    // {8, 3}.
    if (equals + 1 < entry_end && IsSecretOptionName(in + position, equals - position)) {
      out[found++] = {equals + 1, entry_end - equals - 1};
    }
    position = entry_end + 1;
  }
  return found;
}

// `secrets` must lie outside `data`: zeroing the first copy would otherwise change the bytes that
// later positions are compared with.
void ScrubSecrets(char* data, size_t length, const char* secrets, const SecretSpan* spans,
                  size_t count) {
  for (size_t s = 0; s < count; ++s) {
    const char* secret = secrets + spans[s].offset;
    const size_t secret_length = spans[s].length;
    // This also drops empty spans, so reading secret[0] below stays within the span.
    if (secret_length < kShortestScrubbedSecret || secret_length > length) continue;
    for (size_t i = 0; i + secret_length <= length; ++i) {
      if (data[i] != secret[0]) continue;
      size_t j = 1;
      while (j < secret_length && data[i + j] == secret[j]) ++j;
      if (j < secret_length) continue;
      for (size_t k = 0; k < secret_length; ++k) data[i + k] = 0;
      // With the loop's own ++i, the search resumes right after the zeroed bytes.
      i += secret_length - 1;
    }
  }
}

size_t FormatDecimal(uint64_t value, char* out) {
  // UINT64_MAX has 20 digits, so the buffer holds any value. Digits come out lowest first and are
  // reversed into `out`, which gets no terminator; the do loop makes 0 print as "0".
  char digits[20];
  size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

}  // namespace kelvane::minidump
