#pragma once
// The index definitions of a table: name, ";"-separated fields and options.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/rtl/Sets.h"

namespace kv {

enum TIndexOption { ixPrimary, ixUnique, ixDescending, ixCaseInsensitive, ixExpression };
using TIndexOptions = TSet<TIndexOption>;

class TIndexDef {
public:
  TIndexDef(std::string Name, std::string Fields, TIndexOptions Options)
      : name_(std::move(Name)), fields_(std::move(Fields)), options_(Options) {}
  const std::string& Name() const { return name_; }
  const std::string& Fields() const { return fields_; }
  TIndexOptions Options() const { return options_; }

private:
  std::string name_, fields_;
  TIndexOptions options_;
};

class TIndexDefs {
public:
  int Count() const { return static_cast<int>(items_.size()); }
  TIndexDef* Items(int Index) const { return items_.at(static_cast<size_t>(Index)).get(); }
  TIndexDef* Add(const std::string& Name, const std::string& Fields, TIndexOptions Options);
  void Clear() { items_.clear(); }
  // By name, ASCII case ignored; nullptr when none.
  TIndexDef* Find(std::string_view Name) const;
  // The first index whose field list is Fields (ASCII case ignored); nullptr when none.
  TIndexDef* GetIndexForFields(std::string_view Fields) const;
  // Whether a field takes part in any index.
  bool HasField(std::string_view Field) const;
  // Reads the definitions again from their source (OnUpdate).
  void Update() {
    if (OnUpdate) OnUpdate(*this);
    updated_ = true;
  }
  std::function<void(TIndexDefs&)> OnUpdate;
  bool Updated() const { return updated_; }
  void SetUpdated(bool Value) { updated_ = Value; }

private:
  std::vector<std::unique_ptr<TIndexDef>> items_;
  bool updated_ = false;
};

}  // namespace kv
