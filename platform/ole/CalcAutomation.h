#pragma once
// The spreadsheet program behind "Excel.Application": LibreOffice Calc, run
// headless and driven through its own automation bridge (UNO) by a small
// Python program of ours, one call per line. Nothing goes through a shell:
// every program is started with an argument vector.
#include <memory>
#include <string>

#include "platform/ole/SpreadsheetAutomation.h"

namespace kv {

// Process settings: the Python 3 that has the office bridge module, the
// office program (looked up on PATH) and the longest wait for one call (ms).
extern std::string CalcPython;
extern std::string CalcProgram;
extern int CalcCallTimeout;

// Starts the office program; EOleError when Python, its bridge module or
// the program is missing or does not start.
std::unique_ptr<TSpreadsheetAutomation> StartCalc();

}  // namespace kv
