/*
 * Renders a double through a picture string of digit placeholders, quoted literals and up to three
 * sections separated by semicolons. The entry point picks a section by the sign of the value, then
 * a single formatter scans that section twice: first to measure the placeholders and build the
 * number, then to emit the literals with the number in place. No state is kept between calls.
 */
#include "platform/db/FloatFormat.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "platform/rtl/AnsiStrings.h"

namespace kv {

namespace {

// Quotes stay in the pieces because FormatSection parses them again; a ";" inside quotes does not
// split.
std::vector<std::string> SplitSections(std::string_view f) {
  std::vector<std::string> out(1);
  char quote = 0;
  for (char c : f) {
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ';') {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return out;
}

std::string FormatSection(const std::string& f, double v, bool sign) {
  // Find the placeholder span and the digit counts.
  int first = -1, last = -1, minInt = 0, maxDec = 0, minDec = 0;
  bool point = false, thousands = false;
  char quote = 0;
  for (int i = 0; i < static_cast<int>(f.size()); ++i) {
    char c = f[static_cast<size_t>(i)];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c == '0' || c == '#' || c == '.' || c == ',') {
      if (first < 0) first = i;
      last = i;
      if (c == '.') point = true;
      else if (c == ',') thousands = !point || thousands;
      else if (!point) minInt += (c == '0');
      else {
        ++maxDec;
        // The last "0" after the point sets the minimum: "0.00##" gives maxDec 4 and minDec 2, so
        // 1.5 becomes "1.5000" and is trimmed to "1.50".
        if (c == '0') minDec = maxDec;
      }
    }
  }
  std::string number;
  if (first >= 0) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", maxDec, std::fabs(v));
    std::string s = buf;
    std::string ip = s, fp;
    if (size_t dot = s.find('.'); dot != std::string::npos) ip = s.substr(0, dot), fp = s.substr(dot + 1);
    while (static_cast<int>(fp.size()) > minDec && fp.back() == '0') fp.pop_back();
    // Without a "0" before the point, "#.##" shows 0.5 as ".5" and zero as nothing.
    if (ip == "0" && minInt == 0) ip.clear();
    while (static_cast<int>(ip.size()) < minInt) ip.insert(ip.begin(), '0');
    if (thousands && ip.size() > 3) {
      std::string g;
      int n = static_cast<int>(ip.size());
      for (int i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0) g += ',';
        g += ip[static_cast<size_t>(i)];
      }
      ip = g;
    }
    // Tested on the rounded digits, so -0.001 under "0.00" gives "0.00" without a minus.
    bool nonZero = ip.find_first_not_of("0,") != std::string::npos || fp.find_first_not_of('0') != std::string::npos;
    number = (sign && nonZero ? "-" : "") + ip + (fp.empty() ? "" : "." + fp);
  }
  std::string out;
  quote = 0;
  for (int i = 0; i < static_cast<int>(f.size()); ++i) {
    char c = f[static_cast<size_t>(i)];
    if (quote) {
      if (c == quote) quote = 0;
      else out += c;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    // The whole number goes in at the first placeholder; literals between placeholders therefore
    // follow it.
    if (i == first) out += number;
    if (first >= 0 && i >= first && i <= last && (c == '0' || c == '#' || c == '.' || c == ',')) continue;
    out += c;
  }
  return out;
}

}  // namespace

std::string FormatFloat(std::string_view Format, double Value) {
  if (Format.empty() || !std::isfinite(Value)) return FloatToStr(Value);
  std::vector<std::string> sections = SplitSections(Format);
  if (Value == 0 && sections.size() >= 3 && !sections[2].empty()) return FormatSection(sections[2], 0, false);
  // The section supplies its own sign: -2.5 under "0.00;(0.00)" gives "(2.50)".
  if (Value < 0 && sections.size() >= 2 && !sections[1].empty()) return FormatSection(sections[1], Value, false);
  return FormatSection(sections[0], Value, Value < 0);
}

}  // namespace kv
