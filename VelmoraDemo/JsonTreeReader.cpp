#include "VelmoraDemo/JsonTreeReader.hpp"

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace velmora {

namespace {

using platform::Dictionary;
using Members = Dictionary::object_t;
using MemberList = Members::Container;

// Members up to which a name is looked for among the earlier ones directly:
// the records' own objects are about this small.
constexpr size_t kUnindexedMembers = 16;

// The parser's events, building the value one container at a time.
class TreeBuilder {
 public:
  bool null() { return place(Dictionary(nullptr)); }
  bool boolean(bool value) { return place(Dictionary(value)); }
  bool number_integer(Dictionary::number_integer_t value) { return place(Dictionary(value)); }
  bool number_unsigned(Dictionary::number_unsigned_t value) { return place(Dictionary(value)); }
  bool number_float(Dictionary::number_float_t value, const std::string&) {
    return place(Dictionary(value));
  }
  bool string(std::string& value) { return place(Dictionary(std::move(value))); }
  bool binary(Dictionary::binary_t& value) { return place(Dictionary::binary(std::move(value))); }
  bool start_object(size_t) { return open(Dictionary::object()); }
  bool start_array(size_t) { return open(Dictionary::array()); }
  bool key(std::string& name) {
    open_.back().name = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool parse_error(size_t, const std::string&, const std::exception&) { return false; }

  bool tooDeep() const { return tooDeep_; }
  Dictionary take() { return std::move(root_); }

 private:
  struct Open {
    Dictionary* value = nullptr;
    // The member whose value comes next.
    std::string name;
    // Hash of each name to its members' places, once the object is large.
    std::unordered_multimap<size_t, size_t> places;
  };

  // The member of `open` named `name`, or null.
  static Dictionary* member(Open& open, const std::string& name) {
    MemberList& members = open.value->get_ref<Members&>();
    if (members.size() < kUnindexedMembers) {
      for (auto& [existing, value] : members) {
        if (existing == name) {
          return &value;
        }
      }
      return nullptr;
    }
    if (open.places.empty()) {
      for (size_t i = 0; i < members.size(); ++i) {
        open.places.emplace(std::hash<std::string>{}(members[i].first), i);
      }
    }
    auto [first, last] = open.places.equal_range(std::hash<std::string>{}(name));
    for (auto it = first; it != last; ++it) {
      if (members[it->second].first == name) {
        return &members[it->second].second;
      }
    }
    return nullptr;
  }

  // Puts `value` where the text has it and answers its place. A container's
  // place stays put while it is open: its parent grows only after it closed.
  Dictionary* placed(Dictionary value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Open& parent = open_.back();
    if (parent.value->is_array()) {
      auto& elements = parent.value->get_ref<Dictionary::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    if (Dictionary* existing = member(parent, parent.name)) {
      *existing = std::move(value);
      return existing;
    }
    MemberList& members = parent.value->get_ref<Members&>();
    if (!parent.places.empty()) {
      parent.places.emplace(std::hash<std::string>{}(parent.name), members.size());
    }
    members.emplace_back(std::move(parent.name), std::move(value));
    return &members.back().second;
  }

  bool place(Dictionary value) {
    placed(std::move(value));
    return true;
  }

  bool open(Dictionary container) {
    // The containers open around this one are its depth; it is one level more.
    if (open_.size() >= platform::kMaxNesting) {
      tooDeep_ = true;
      return false;
    }
    Dictionary* value = placed(std::move(container));
    open_.push_back(Open{value, {}, {}});
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  Dictionary root_;
  std::vector<Open> open_;
  bool tooDeep_ = false;
};

}  // namespace

Dictionary JsonTreeReader::read(std::string_view text, bool* tooDeep) {
  TreeBuilder builder;
  bool parsed = false;
  try {
    parsed = Dictionary::sax_parse(text, &builder);
  } catch (const std::exception&) {
    parsed = false;
  }
  if (tooDeep != nullptr) {
    *tooDeep = builder.tooDeep();
  }
  return parsed ? builder.take() : Dictionary(Dictionary::value_t::discarded);
}

}  // namespace velmora
