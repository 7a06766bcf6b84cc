#pragma once
// The span of each instruction of a replay, in one flat table: an open
// addressing hash table over one array, so that a replay fills it, and a
// candidate solution copies it, without an allocation per entry. It serves
// as the std::unordered_map it replaced: find, at, operator[], emplace,
// iteration (in table order, which no reader depends on), and building from
// pairs. Entries are never erased; clear keeps the room.
//
// InstrId{0}, which no instruction has, marks a free place.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "virtual/code/instr_id.h"
#include "virtual/scheduling/span.h"

namespace ruvo::compile::schedule {

class SpanTable {
 public:
  using key_type = instructions::InstrId;
  using mapped_type = Span;
  using value_type = std::pair<instructions::InstrId, Span>;
  using size_type = size_t;

  template <bool is_const>
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = SpanTable::value_type;
    using difference_type = std::ptrdiff_t;
    using reference = std::conditional_t<is_const, const value_type&, value_type&>;
    using pointer = std::conditional_t<is_const, const value_type*, value_type*>;

    Iterator() = default;
    Iterator(pointer at, pointer end) : at_(at), end_(end) { Skip(); }
    // A mutable iterator converts to a constant one.
    template <bool other, class = std::enable_if_t<is_const && !other>>
    Iterator(const Iterator<other>& it) : at_(it.at_), end_(it.end_) {}

    reference operator*() const { return *at_; }
    pointer operator->() const { return at_; }
    Iterator& operator++() {
      ++at_;
      Skip();
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.at_ == b.at_; }

   private:
    template <bool>
    friend class Iterator;
    void Skip() {
      while (at_ != end_ && at_->first == instructions::InstrId{0}) ++at_;
    }
    pointer at_ = nullptr;
    pointer end_ = nullptr;
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  SpanTable() = default;
  SpanTable(std::initializer_list<value_type> entries) {
    for (const auto& entry : entries) emplace(entry.first, entry.second);
  }
  template <class It>
  SpanTable(It first, It last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() {
    if (size_ == 0) return;
    for (value_type& entry : table_) entry.first = instructions::InstrId{0};
    size_ = 0;
  }
  // Room for n entries without growing.
  void reserve(size_t n) {
    if (Fits(n)) return;
    size_t capacity = 16;
    while (capacity * 3 < n * 4 + 4) capacity *= 2;
    Rehash(capacity);
  }

  iterator begin() { return iterator(table_.data(), table_.data() + table_.size()); }
  iterator end() { return iterator(table_.data() + table_.size(), table_.data() + table_.size()); }
  const_iterator begin() const {
    return const_iterator(table_.data(), table_.data() + table_.size());
  }
  const_iterator end() const {
    return const_iterator(table_.data() + table_.size(), table_.data() + table_.size());
  }

  iterator find(instructions::InstrId id) {
    const size_t at = Lookup(id);
    return at == kNone ? end() : iterator(table_.data() + at, table_.data() + table_.size());
  }
  const_iterator find(instructions::InstrId id) const {
    const size_t at = Lookup(id);
    return at == kNone ? end()
                       : const_iterator(table_.data() + at, table_.data() + table_.size());
  }
  size_t count(instructions::InstrId id) const { return Lookup(id) == kNone ? 0 : 1; }
  bool contains(instructions::InstrId id) const { return Lookup(id) != kNone; }

  // std::out_of_range when the id has no span.
  const Span& at(instructions::InstrId id) const {
    const size_t at = Lookup(id);
    if (at == kNone) throw std::out_of_range("No span for " + to_string(id));
    return table_[at].second;
  }
  Span& at(instructions::InstrId id) {
    return const_cast<Span&>(static_cast<const SpanTable&>(*this).at(id));
  }
  Span& operator[](instructions::InstrId id) { return table_[Place(id)].second; }

  // Leaves an entry that is there; true when it added one.
  std::pair<iterator, bool> emplace(instructions::InstrId id, const Span& span) {
    const size_t before = size_;
    const size_t at = Place(id);
    const bool added = size_ != before;
    if (added) table_[at].second = span;
    return {iterator(table_.data() + at, table_.data() + table_.size()), added};
  }
  std::pair<iterator, bool> try_emplace(instructions::InstrId id, const Span& span) {
    return emplace(id, span);
  }
  std::pair<iterator, bool> insert(const value_type& entry) {
    return emplace(entry.first, entry.second);
  }

  // The same entries, whatever their places.
  friend bool operator==(const SpanTable& a, const SpanTable& b) {
    if (a.size() != b.size()) return false;
    for (const auto& [id, span] : a) {
      const auto found = b.find(id);
      if (found == b.end() || !(found->second == span)) return false;
    }
    return true;
  }

 private:
  static constexpr size_t kNone = ~size_t{0};

  static size_t Hash(instructions::InstrId id) {
    // The instruction numbers of one subgraph are dense: a multiplicative
    // mix spreads them over the high bits.
    return static_cast<size_t>((id.value * 0x9E3779B97F4A7C15ull) >> 20);
  }
  // At most three quarters full.
  bool Fits(size_t n) const { return n * 4 <= table_.size() * 3; }

  size_t Lookup(instructions::InstrId id) const {
    if (table_.empty() || id == instructions::InstrId{0}) return kNone;
    const size_t mask = table_.size() - 1;
    for (size_t at = Hash(id) & mask;; at = (at + 1) & mask) {
      if (table_[at].first == id) return at;
      if (table_[at].first == instructions::InstrId{0}) return kNone;
    }
  }
  // The place of id, made (with a default span) when missing.
  size_t Place(instructions::InstrId id) {
    if (id == instructions::InstrId{0}) {
      throw std::invalid_argument("A span table has no entry for instruction 0.0");
    }
    if (!Fits(size_ + 1)) Rehash(table_.empty() ? 16 : table_.size() * 2);
    const size_t mask = table_.size() - 1;
    for (size_t at = Hash(id) & mask;; at = (at + 1) & mask) {
      if (table_[at].first == id) return at;
      if (table_[at].first == instructions::InstrId{0}) {
        table_[at] = value_type(id, Span());
        ++size_;
        return at;
      }
    }
  }
  void Rehash(size_t capacity) {
    std::vector<value_type> old = std::move(table_);
    table_.assign(capacity, value_type(instructions::InstrId{0}, Span()));
    size_ = 0;
    for (const value_type& entry : old) {
      if (entry.first != instructions::InstrId{0}) table_[Place(entry.first)].second = entry.second;
    }
  }

  std::vector<value_type> table_;
  size_t size_ = 0;
};

}  // namespace ruvo::compile::schedule
