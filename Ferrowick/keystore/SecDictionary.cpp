/*
 * Implements the ordered query dictionary: copying makes a fresh locked copy of each SecureBytes
 * value through copy() and copies every other alternative as is, while set and find scan the
 * entries in one linear pass, so insertion order is kept and each key appears at most once.
 */
#include <type_traits>
#include <utility>
#include <variant>

#include "Ferrowick/keystore/Security.h"

SecDictionary::SecDictionary(const SecDictionary& other) {
  entries_.reserve(other.entries_.size());
  for (const Entry& entry : other.entries_) {
    SecValue value = std::visit(
        [](const auto& v) -> SecValue {
          if constexpr (std::is_same_v<std::decay_t<decltype(v)>, SecureBytes>) {
            return v.copy();
          } else {
            return v;
          }
        },
        entry.second);
    entries_.emplace_back(entry.first, std::move(value));
  }
}

SecDictionary& SecDictionary::operator=(const SecDictionary& other) {
  // Builds the copy first and then moves it in; self-assignment is skipped.
  if (this != &other) *this = SecDictionary(other);
  return *this;
}

void SecDictionary::set(CFStringRef key, SecValue value) {
  for (Entry& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

const SecValue* SecDictionary::find(CFStringRef key) const {
  for (const Entry& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}
