/*
 * Holds the registry of named constants and the option group built alongside it, and converts
 * values to and from text. Constructing a constant enters it into the registry and then adds an
 * option whose notifier writes back into it. SetGlobalConstantValue finds a constant by name and
 * lets its own type parse the text. Neither the registry nor the option group is locked, so
 * constants must not be constructed while other threads use them.
 */
#include "base/global_constant.h"

#include <algorithm>
#include <cstdio>

#include <boost/lexical_cast.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "util/logging.h"

namespace po = boost::program_options;

namespace kelvane {

GlobalConstantSet* GetGlobalConstants() {
  static GlobalConstantSet* constants = new GlobalConstantSet();
  return constants;
}

// The set compares constants by GetName(), so a second object with the same name counts as a
// duplicate even though its address differs. The registry stores the bare pointer, so the constant
// must outlive every use of the registry.
void RegisterGlobalConstant(GlobalConstantInterface* constant) {
  if (!GetGlobalConstants()->insert(constant).second) {
    throw std::invalid_argument("GlobalConstant with name " + constant->GetName() +
                                " already exists");
  }
}

po::options_description& GetInternalOptions() {
  static po::options_description* options = new po::options_description("Internal Options");
  return *options;
}

namespace {

// The registry's entry with exactly that name, or its end.
GlobalConstantSet::iterator FindGlobalConstant(const std::string& name) {
  // The set's own find() would need a constant object to compare with, so a search by text walks
  // the entries one by one.
  return std::find_if(
      GetGlobalConstants()->begin(), GetGlobalConstants()->end(),
      [&name](const GlobalConstantInterface* constant) { return constant->GetName() == name; });
}

bool HasOption(const std::string& name) {
  return name.find("featureManager") == std::string::npos;
}

// Six decimals in fixed notation: 0.5 becomes "0.500000". The largest double has 309 digits before
// the point, which fits the buffer with room to spare.
std::string FormatFloating(double value) {
  char buffer[512];
  snprintf(buffer, sizeof(buffer), "%f", value);
  return buffer;
}

template <typename T>
bool ParseScalar(const std::string& text, T* value) {
  if constexpr (std::is_same_v<T, bool>) {
    *value = text.find("true") != std::string::npos;
    return true;
  } else if constexpr (std::is_same_v<T, char>) {
    if (text.size() != 1) return false;
    *value = text[0];
    return true;
  } else {
    // Reports failure by its result and does not throw; the whole text has to convert, so "12x" is
    // refused for an int.
    return boost::conversion::try_lexical_convert(text, *value);
  }
}

template <typename T>
std::string FormatScalar(T value) {
  if constexpr (std::is_same_v<T, bool>) {
    return value ? "1" : "0";
  } else if constexpr (std::is_same_v<T, char>) {
    // A character is shown as its numeric code, for example 'A' as "65".
    return std::to_string(static_cast<int>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloating(static_cast<double>(value));
  } else {
    return std::to_string(value);
  }
}

}  // namespace

bool SetGlobalConstantValue(const std::string& name, const std::string& value) {
  auto found = FindGlobalConstant(name);
  if (found == GetGlobalConstants()->end()) return false;
  GlobalConstantInterface* constant = *found;
  // Taken before the update, because the log line needs the old text and the constant keeps no
  // history.
  std::string old_value = constant->GetValueAsString();
  bool taken = constant->SetValueFromString(value);
  if (taken) {
    std::string new_value = constant->GetValueAsString();
    if (new_value != old_value) {
      KLOG_INFO << "GlobalConstant " << name << " changed from " << old_value << " to "
                << new_value;
    }
  }
  return taken;
}

std::string GetGlobalConstantDefaultValue(const std::string& name) {
  auto constant = FindGlobalConstant(name);
  KCHECK(constant != GetGlobalConstants()->end()) << name;
  return (*constant)->GetDefaultValueAsString();
}

namespace internal {

// Takes ownership of `semantic`: the option group keeps it, or it is deleted here when the name
// gets no option. Callers must not use or free it afterwards.
void AddInternalOption(const std::string& name, const po::value_semantic* semantic,
                       const char* help) {
  if (!HasOption(name)) {
    delete semantic;
    return;
  }
  GetInternalOptions().add_options()(name.c_str(), semantic, help);
}

}  // namespace internal

// The notifier captures `this`, so the constant has to stay at its address for as long as the
// options can be notified. Notification also delivers the default when the option was not given,
// which overwrites a value set earlier.
template <typename T>
GlobalConstant<T>::GlobalConstant(const char* name, T value, const char* help)
    : name_(name), value_(value), default_value_(value) {
  // Registered first, so that a duplicate name throws before it leaves an option behind.
  RegisterGlobalConstant(this);
  // The option writes the parsed (or default) value into the constant when notified.
  internal::AddInternalOption(
      name_, po::value<T>()->default_value(value)->notifier([this](const T& v) { Set(v); }),
      help);
}

template <typename T>
std::string GlobalConstant<T>::GetValueAsString() const {
  return FormatScalar(Get());
}

template <typename T>
std::string GlobalConstant<T>::GetDefaultValueAsString() const {
  return FormatScalar(default_value_);
}

template <typename T>
bool GlobalConstant<T>::SetValueFromString(const std::string& text) {
  // Parsing goes into a local, so readers never see a partly converted value and a failure leaves
  // the constant untouched.
  T parsed{};
  if (!ParseScalar(text, &parsed)) return false;
  Set(parsed);
  return true;
}

GlobalConstant<std::string>::GlobalConstant(const char* name, const std::string& value,
                                            const char* help)
    : name_(name), value_(value), default_value_(value) {
  RegisterGlobalConstant(this);
  internal::AddInternalOption(
      name_,
      po::value<std::string>()->default_value(value)->notifier(
          [this](const std::string& v) { Set(v); }),
      help);
}

// Returns a copy made under the lock; a reference would let the caller read the string while Set
// replaces it.
std::string GlobalConstant<std::string>::Get() const {
  MutexLock lock(&mutex_);
  return value_;
}

void GlobalConstant<std::string>::Set(const std::string& value) {
  MutexLock lock(&mutex_);
  value_ = value;
}

bool GlobalConstant<std::string>::SetValueFromString(const std::string& text) {
  Set(text);
  return true;
}

// The member templates are defined in this file and the header declares these instantiations
// extern, so a constant of a further scalar type needs a line both here and there.
template class GlobalConstant<int>;
template class GlobalConstant<long>;
template class GlobalConstant<unsigned int>;
template class GlobalConstant<unsigned long>;
template class GlobalConstant<unsigned short>;
template class GlobalConstant<char>;
template class GlobalConstant<bool>;
template class GlobalConstant<float>;
template class GlobalConstant<double>;

}  // namespace kelvane
