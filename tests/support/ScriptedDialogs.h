#pragma once
// Installs a message-box handler for a scope: it answers with scripted button
// ids in order (then with the first button of each box's set), records every
// box shown, and puts the previous handler back when it goes.
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "platform/app/Dialogs.h"

namespace kvtest {

class ScriptedDialogs {
public:
  struct Box {
    std::string text;
    std::string caption;
    uint32_t flags = 0;
  };

  explicit ScriptedDialogs(std::vector<int> answers = {}) : answers_(answers.begin(), answers.end()) {
    previous_ = kv::SetMessageBoxHandler([this](const std::string& text, const std::string& caption, uint32_t flags) {
      std::lock_guard lock(mutex_);
      shown_.push_back(Box{text, caption, flags});
      if (answers_.empty()) return kv::FirstButton(flags);
      int answer = answers_.front();
      answers_.pop_front();
      return answer;
    });
  }

  ~ScriptedDialogs() { kv::SetMessageBoxHandler(std::move(previous_)); }

  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

  void Answer(int answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(answer);
  }

  std::vector<Box> Shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

  size_t Count() const {
    std::lock_guard lock(mutex_);
    return shown_.size();
  }

  // Scripted answers not used yet.
  size_t Unused() const {
    std::lock_guard lock(mutex_);
    return answers_.size();
  }

private:
  mutable std::mutex mutex_;
  std::deque<int> answers_;
  std::vector<Box> shown_;
  kv::TMessageBoxHandler previous_;
};

}  // namespace kvtest
