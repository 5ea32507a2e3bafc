#pragma once
// Waits that keep the main loop running. On the main thread every pause
// step runs at most one ready handler of the loop first (DoProcessMessages);
// elsewhere they are plain sleeps.
#include <cstdint>
#include <functional>

namespace kv {

// One step of the main loop: runs at most one ready handler when called on
// the main thread inside the loop; does nothing elsewhere.
void DoProcessMessages();

// Asked after every pause of WaitTime; true ends the wait.
using TOnCheckCancel = std::function<bool()>;

// Until ms milliseconds passed: one loop step, a pause of sleepMs, then the
// cancel test. True when onCheckCancel ended the wait, false when the time
// ran out (at once for ms <= 0).
bool WaitTime(int32_t ms, int32_t sleepMs, const TOnCheckCancel& onCheckCancel);
// Pauses of 10 ms, each followed by one loop step, until ms passed; nothing for 0.
void WaitTimeEx(uint32_t ms);

}  // namespace kv
