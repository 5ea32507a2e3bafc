#pragma once
// The platform's string lists: the abstract TStrings and the TStringList that
// stores its lines, each with an optional object.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/classes/Persistent.h"
#include "platform/rtl/Streams.h"

namespace kv {

enum TDuplicates { dupIgnore, dupAccept, dupError };

class TStrings : public TPersistent {
public:
  TStrings() = default;
  TStrings(const TStrings&) = delete;
  TStrings& operator=(const TStrings&) = delete;
  ~TStrings() override = default;

  virtual int32_t Count() const = 0;
  // Index errors raise EStringListError "List index out of bounds (%d)".
  virtual std::string Get(int32_t index) const = 0;
  virtual void Put(int32_t index, const std::string& s);
  std::string Strings(int32_t index) const { return Get(index); }
  std::string operator[](int32_t index) const { return Get(index); }
  virtual TObject* GetObject(int32_t index) const;
  virtual void PutObject(int32_t index, TObject* obj);
  TObject* Objects(int32_t index) const { return GetObject(index); }

  virtual int32_t Add(const std::string& s);
  virtual int32_t AddObject(const std::string& s, TObject* obj);
  virtual void Insert(int32_t index, const std::string& s) = 0;
  virtual void InsertObject(int32_t index, const std::string& s, TObject* obj);
  virtual void Delete(int32_t index) = 0;
  virtual void Clear() = 0;
  virtual void Exchange(int32_t a, int32_t b);
  virtual void Move(int32_t from, int32_t to);
  void AddStrings(const TStrings& strings);
  // Copies the lines and objects of a string list; other sources as TPersistent.
  void Assign(TPersistent* Source) override;
  virtual void Assign(const TStrings& source);
  // Same count and the same lines (byte-wise).
  bool Equals(const TStrings& other) const;

  // Searches compare as CompareStrings does (ASCII case folded by default).
  virtual int32_t IndexOf(std::string_view s) const;
  int32_t IndexOfName(std::string_view name) const;
  int32_t IndexOfObject(const TObject* obj) const;

  // Lines each followed by CR LF; SetText splits on CR LF, LF or CR.
  std::string Text() const;
  virtual void SetText(std::string_view text);
  // Items separated by Delimiter (or blanks); items holding blanks, control
  // characters, the delimiter or the quote are quoted with inner quotes doubled.
  std::string DelimitedText() const;
  void SetDelimitedText(std::string_view text);
  // DelimitedText with ',' and '"'.
  std::string CommaText() const;
  void SetCommaText(std::string_view text);
  char Delimiter() const { return delimiter_; }
  void SetDelimiter(char c) { delimiter_ = c; }
  char QuoteChar() const { return quoteChar_; }
  void SetQuoteChar(char c) { quoteChar_ = c; }
  char NameValueSeparator() const { return nameValueSeparator_; }
  void SetNameValueSeparator(char c) { nameValueSeparator_ = c; }

  // "name=value" lines. Names(i) is "" for a line without the separator;
  // setting a value to "" deletes its line.
  std::string Names(int32_t index) const;
  std::string ValueFromIndex(int32_t index) const;
  void SetValueFromIndex(int32_t index, const std::string& value);
  std::string Values(std::string_view name) const;
  void SetValue(std::string_view name, const std::string& value);

  // Nested; the list reports its changes once the count returns to 0.
  void BeginUpdate();
  void EndUpdate();
  int32_t UpdateCount() const { return updateCount_; }

  // The Text form; loading reads from the position to the end.
  virtual void LoadFromStream(TStream& stream);
  virtual void SaveToStream(TStream& stream) const;
  void LoadFromFile(const std::string& fileName);
  void SaveToFile(const std::string& fileName) const;

protected:
  virtual void SetUpdateState(bool /*updating*/) {}
  virtual int CompareStrings(std::string_view a, std::string_view b) const;
  [[noreturn]] static void Error(const char* msg, int32_t data);

private:
  std::string Delimited(char delimiter, char quote) const;
  void SetDelimited(std::string_view text, char delimiter, char quote);

  int32_t updateCount_ = 0;
  char delimiter_ = ',';
  char quoteChar_ = '"';
  char nameValueSeparator_ = '=';
};

class TStringList;
using TStringListSortCompare = std::function<int(TStringList& list, int32_t index1, int32_t index2)>;

class TStringList : public TStrings {
public:
  TStringList() = default;
  explicit TStringList(bool ownsObjects) : ownsObjects_(ownsObjects) {}
  ~TStringList() override;

  int32_t Count() const override { return static_cast<int32_t>(items_.size()); }
  std::string Get(int32_t index) const override;
  // Put and Insert raise EStringListError "Operation not allowed on sorted list" while Sorted.
  void Put(int32_t index, const std::string& s) override;
  TObject* GetObject(int32_t index) const override;
  void PutObject(int32_t index, TObject* obj) override;

  // While Sorted, Add inserts in order and applies Duplicates (dupError
  // raises EStringListError "String list does not allow duplicates").
  int32_t Add(const std::string& s) override;
  int32_t AddObject(const std::string& s, TObject* obj) override;
  void Insert(int32_t index, const std::string& s) override;
  void InsertObject(int32_t index, const std::string& s, TObject* obj) override;
  void Delete(int32_t index) override;
  void Clear() override;
  void Exchange(int32_t a, int32_t b) override;
  void Move(int32_t from, int32_t to) override;
  int32_t IndexOf(std::string_view s) const override;

  // Binary search of a sorted list: true when found; index is the match (the
  // first of equal lines) or the place where s would go.
  bool Find(std::string_view s, int32_t& index) const;
  virtual void Sort();
  // Stable; the compare function sees the list unchanged while sorting.
  virtual void CustomSort(const TStringListSortCompare& compare);

  bool Sorted() const { return sorted_; }
  void SetSorted(bool v);
  TDuplicates Duplicates() const { return duplicates_; }
  void SetDuplicates(TDuplicates v) { duplicates_ = v; }
  bool CaseSensitive() const { return caseSensitive_; }
  void SetCaseSensitive(bool v);
  // When set, Delete, Clear and the destructor free the lines' objects.
  bool OwnsObjects() const { return ownsObjects_; }
  void SetOwnsObjects(bool v) { ownsObjects_ = v; }

  TNotifyEvent OnChange;
  TNotifyEvent OnChanging;

protected:
  void SetUpdateState(bool updating) override;
  int CompareStrings(std::string_view a, std::string_view b) const override;
  virtual void Changed();
  virtual void Changing();

private:
  struct Item {
    std::string s;
    TObject* obj = nullptr;
  };
  void CheckIndex(int32_t index) const;
  void InsertItem(int32_t index, const std::string& s, TObject* obj);

  std::vector<Item> items_;
  bool sorted_ = false;
  TDuplicates duplicates_ = dupIgnore;
  bool caseSensitive_ = false;
  bool ownsObjects_ = false;
};

}  // namespace kv
