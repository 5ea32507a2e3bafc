/*
 * Hands out the automation object for a class name: a factory installed by SetAutomationFactory
 * comes first and decides alone, otherwise the one known name starts Calc.
 */
#include "platform/ole/SpreadsheetAutomation.h"

#include <mutex>
#include <utility>

#include "platform/ole/CalcAutomation.h"
#include "platform/rtl/AnsiStrings.h"

namespace kv {

namespace {
std::mutex factoryLock;
TAutomationFactory factory;
}  // namespace

std::unique_ptr<TSpreadsheetAutomation> CreateOleObject(const std::string& ClassName) {
  TAutomationFactory f;
  {
    // Copied under the lock and called outside it, so a slow start blocks no other thread.
    std::lock_guard<std::mutex> guard(factoryLock);
    f = factory;
  }
  if (f) return f(ClassName);
  if (SameText(ClassName, "Excel.Application")) return StartCalc();
  throw EOleError("Invalid class string");
}

TAutomationFactory SetAutomationFactory(TAutomationFactory Factory) {
  std::lock_guard<std::mutex> guard(factoryLock);
  return std::exchange(factory, std::move(Factory));
}

}  // namespace kv
