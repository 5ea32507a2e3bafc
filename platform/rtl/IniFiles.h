#pragma once
// Ini files: "[section]" headers and "key=value" lines.
//
// - Section and key names compare ignoring ASCII case; blanks around names
//   and values are dropped. Lines starting with ';' or '#' are comments.
//   Lines that are neither (no '=', an empty key, a '[' without ']') are
//   skipped when reading and kept when the file is rewritten. When a section
//   appears twice, the first one counts (EraseSection removes all).
// - Rewriting keeps the order, comments, blank lines, line ends (LF or CR LF)
//   and the spelling of every untouched line. A new key goes after the last
//   key of its section; a new section goes to the end of the file.
// - Files are replaced atomically: the new text goes to "<name>.tmp-XXXXXX"
//   (created exclusively, mode 0600, then the target's mode and owner when it
//   exists), is flushed to disk and renamed over the target. A symbolic link
//   is followed, so the file it names is replaced.
// - A missing or unreadable file reads as empty.
// - Names and values must not hold line breaks; keys must not hold '=' nor
//   start with '[', ';' or '#'; section names must not hold ']'. Such writes
//   raise EIniFileException, as do failed writes ("Unable to write to %s").
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/rtl/Exceptions.h"
#include "platform/rtl/Object.h"
#include "platform/classes/StringLists.h"

namespace kv {

KV_DECLARE_EXCEPTION(EIniFileException, Exception);

struct IniImage;

class TCustomIniFile : public TObject {
public:
  explicit TCustomIniFile(std::string fileName);
  ~TCustomIniFile() override;
  TCustomIniFile(const TCustomIniFile&) = delete;
  TCustomIniFile& operator=(const TCustomIniFile&) = delete;

  const std::string& FileName() const { return fileName_; }

  // The value, or def when the key is missing (a present empty value is "").
  std::string ReadString(const std::string& section, const std::string& ident, const std::string& def);
  void WriteString(const std::string& section, const std::string& ident, const std::string& value);
  // Decimal, "$1F" or "0x1F"; def when missing or not a number.
  int32_t ReadInteger(const std::string& section, const std::string& ident, int32_t def);
  void WriteInteger(const std::string& section, const std::string& ident, int32_t value);
  // Written as 1 or 0; any integer other than 0 reads as true, anything else as def.
  bool ReadBool(const std::string& section, const std::string& ident, bool def);
  void WriteBool(const std::string& section, const std::string& ident, bool value);
  // '.' as decimal separator.
  double ReadFloat(const std::string& section, const std::string& ident, double def);
  void WriteFloat(const std::string& section, const std::string& ident, double value);

  // The keys of a section, in file order (the list is cleared first).
  void ReadSection(const std::string& section, TStrings& strings);
  // The section names, in file order.
  void ReadSections(TStrings& strings);
  // "key=value" lines of a section.
  void ReadSectionValues(const std::string& section, TStrings& strings);
  // As the platform had it: a section exists when it holds at least one key.
  bool SectionExists(const std::string& section);
  bool ValueExists(const std::string& section, const std::string& ident);
  void EraseSection(const std::string& section);
  void DeleteKey(const std::string& section, const std::string& ident);
  virtual void UpdateFile() = 0;

protected:
  // Brings the image up to date before a read or a write.
  virtual void Refresh() = 0;
  // Called after the image changed.
  virtual void Changed() = 0;
  // Writes the image to the file atomically.
  void SaveImage();
  // Reads the file into the image (empty when it cannot be read).
  void LoadImage();
  // True when the file differs from what was last loaded or saved.
  bool FileChanged() const;

  std::mutex mutex_;
  std::unique_ptr<IniImage> image_;

private:
  std::string fileName_;
};

// Every read sees the file as it is now: the file is read again whenever its
// identity, size or modification time changed since it was last read. Every
// write reads it again in the same way, changes it and rewrites it at once;
// UpdateFile has nothing left to do. There is no lock between processes: of
// two processes writing at the same moment, the later rename wins.
class TIniFile : public TCustomIniFile {
public:
  explicit TIniFile(std::string fileName);
  void UpdateFile() override {}

protected:
  void Refresh() override;
  void Changed() override;
};

// Reads the file once; writes change only the image until UpdateFile.
class TMemIniFile : public TCustomIniFile {
public:
  explicit TMemIniFile(std::string fileName);
  void UpdateFile() override;
  // Empties the image.
  void Clear();
  // The image as lines, and back.
  void GetStrings(TStrings& strings);
  void SetStrings(const TStrings& strings);

protected:
  void Refresh() override {}
  void Changed() override {}
};

}  // namespace kv
