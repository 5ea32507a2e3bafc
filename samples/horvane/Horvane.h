#pragma once
// Horvane, the sample file server: a sample server without a database whose
// file service hands out its memo as the virtual file "@가상파일" and, for
// any other name, the ".tmp" file next to the program, opened with the
// client's mode.
#include <cstdint>
#include <functional>
#include <string>

#include "samples/common/SampleServer.h"

namespace kv {
class TStream;
}  // namespace kv

namespace kv::horvane {

struct THorvaneOptions : samples::TServerOptions {
  THorvaneOptions() { UsersFile = "horvane.users"; }
  // The file every name but the virtual one opens; empty: the program's own
  // file name with ".tmp" as its extension.
  std::string TmpFile;
};

// The virtual file's name as clients send it (CP949).
std::string VirtualFileName();
// The memo's lines, each ended by CR LF: the virtual file's content.
std::string MemoText();

class THorvane : public samples::TSampleServer {
public:
  THorvane(const THorvaneOptions& aOptions, samples::TLogEvent aLog);
  ~THorvane() override;
  // Where the virtual file's text comes from (the window's memo); unset: the
  // built-in MemoText. Called on the file service's thread.
  void SetMemoSource(std::function<std::string()> aSource) { memoSource_ = std::move(aSource); }

private:
  TStream* GetFileService(const std::string& aFileName, uint16_t aMode);

  std::string tmpFile_;
  std::function<std::string()> memoSource_;
};

int HorvaneMain(int argc, char** argv);

}  // namespace kv::horvane
