/*
 * Reads and edits INI files as a list of raw lines, so comments, blank lines and order survive a
 * save. IniImage parses text into lines and does the lookups and edits in memory; TCustomIniFile
 * wraps it with a mutex, file loading and atomic replacement. Public calls take the lock, call
 * Refresh, work on the image and, after an edit, call Changed. TIniFile implements these two by
 * reloading when the file's signature differs and by saving at once, while TMemIniFile loads on
 * construction and writes in UpdateFile.
 */
#include "platform/rtl/IniFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/rtl/AnsiStrings.h"
#include "platform/rtl/SaveFiles.h"

namespace kv {

// ---------------------------------------------------------------- the image

struct IniImage {
  // Other covers blank lines, comments and anything that does not parse; such lines are ignored by
  // lookups but written back as they were.
  enum Kind { Other, Section, Pair };
  struct Line {
    // The only part Text writes out. name and value are derived from it, so an edit has to build a
    // new line through Parse instead of assigning value.
    std::string raw;  // the line as in the file, without its line end
    Kind kind = Other;
    std::string name;   // section or key, trimmed
    std::string value;  // trimmed
  };

  std::vector<Line> lines;
  bool crlf = false;
  bool bom = false;

  // What the file was when last read or written; valid false forces a reload.
  struct Signature {
    bool valid = false;
    // False together with valid true records that no readable file was found, which spares a
    // reload while the name stays absent.
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
  } signature;

  static Line Parse(std::string raw) {
    Line line;
    line.raw = std::move(raw);
    std::string t = Trim(line.raw);
    if (t.empty() || t[0] == ';' || t[0] == '#') return line;
    if (t[0] == '[') {
      size_t close = t.find(']');
      // A line that opens with a bracket but has no closing one is Other, even when it contains an
      // equals sign.
      if (close == std::string::npos) return line;
      std::string name = Trim(std::string_view(t).substr(1, close - 1));
      if (name.empty()) return line;
      line.kind = Section;
      line.name = std::move(name);
      return line;
    }
    // The first equals sign splits the line, so "a=b=c" is key "a" with value "b=c".
    size_t eq = line.raw.find('=');
    if (eq == std::string::npos) return line;
    std::string key = Trim(std::string_view(line.raw).substr(0, eq));
    if (key.empty()) return line;
    line.kind = Pair;
    line.name = std::move(key);
    line.value = Trim(std::string_view(line.raw).substr(eq + 1));
    return line;
  }

  // Replaces the lines and the two format flags but not the signature. A final line break adds no
  // empty line, and empty text gives no lines at all.
  void SetText(std::string_view text) {
    lines.clear();
    bom = text.substr(0, 3) == "\xEF\xBB\xBF";
    if (bom) text.remove_prefix(3);
    size_t firstBreak = text.find('\n');
    // The first line break decides the style for the whole file; Text then uses it for each line,
    // so mixed endings become uniform on save.
    crlf = firstBreak != std::string_view::npos && firstBreak > 0 && text[firstBreak - 1] == '\r';
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      size_t next = end == std::string_view::npos ? text.size() : end + 1;
      if (end == std::string_view::npos) end = text.size();
      std::string_view raw = text.substr(pos, end - pos);
      if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      lines.push_back(Parse(std::string(raw)));
      pos = next;
    }
  }

  // The last line gets a line end too, even if the file had none.
  std::string Text() const {
    std::string text = bom ? "\xEF\xBB\xBF" : "";
    const char* eol = crlf ? "\r\n" : "\n";
    for (const auto& line : lines) {
      text += line.raw;
      text += eol;
    }
    return text;
  }

  // The first header of the section, or npos.
  size_t FindSection(std::string_view section) const {
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].kind == Section && SameText(lines[i].name, section)) return i;
    return std::string::npos;
  }

  // One past the last line of the section that starts at header.
  size_t SectionEnd(size_t header) const {
    size_t i = header + 1;
    while (i < lines.size() && lines[i].kind != Section) ++i;
    return i;
  }

  // Looks only in the first section of that name and takes the first matching key, so later
  // duplicates are not seen. The pointer is valid until lines changes, which is why callers hold
  // the mutex while using it.
  const Line* FindKey(std::string_view section, std::string_view key) const {
    size_t header = FindSection(section);
    if (header == std::string::npos) return nullptr;
    for (size_t i = header + 1, end = SectionEnd(header); i < end; ++i)
      if (lines[i].kind == Pair && SameText(lines[i].name, key)) return &lines[i];
    return nullptr;
  }

  // Keys of the section, first spelling of each, in file order.
  std::vector<const Line*> Keys(std::string_view section) const {
    std::vector<const Line*> keys;
    size_t header = FindSection(section);
    if (header == std::string::npos) return keys;
    for (size_t i = header + 1, end = SectionEnd(header); i < end; ++i) {
      if (lines[i].kind != Pair) continue;
      bool seen = false;
      for (const Line* k : keys) seen = seen || SameText(k->name, lines[i].name);
      if (!seen) keys.push_back(&lines[i]);
    }
    return keys;
  }

  // Replaces the key's line, or adds the key, or adds the section at the end after a blank
  // separator line. The names must have passed CheckEntry, otherwise Parse could read the new line
  // as something else.
  void Write(const std::string& section, const std::string& key, const std::string& value) {
    size_t header = FindSection(section);
    if (header == std::string::npos) {
      if (!lines.empty() && !Trim(lines.back().raw).empty()) lines.push_back(Parse(""));
      lines.push_back(Parse("[" + section + "]"));
      lines.push_back(Parse(key + "=" + value));
      return;
    }
    size_t end = SectionEnd(header);
    // A new key goes after the last pair, ahead of trailing blanks and comments. For "[A]", "x=1",
    // "", "[B]" it is inserted at index 2; in a section without pairs it follows the header.
    size_t insertAt = header + 1;
    for (size_t i = header + 1; i < end; ++i) {
      if (lines[i].kind != Pair) continue;
      if (SameText(lines[i].name, key)) {
        // Keeps the key's spelling from the file, but not the spacing around the equals sign.
        lines[i] = Parse(lines[i].name + "=" + value);
        return;
      }
      insertAt = i + 1;
    }
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), Parse(key + "=" + value));
  }

  bool EraseSection(std::string_view section) {
    bool erased = false;
    // Removes each section of this name, not just the first, with the comments in it. The search
    // starts over because erasing shifts the indices.
    for (size_t header; (header = FindSection(section)) != std::string::npos;) {
      lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(header),
                  lines.begin() + static_cast<std::ptrdiff_t>(SectionEnd(header)));
      erased = true;
    }
    return erased;
  }

  bool DeleteKey(std::string_view section, std::string_view key) {
    size_t header = FindSection(section);
    if (header == std::string::npos) return false;
    bool erased = false;
    // The end is computed again on each pass since an erase moves it. i stays put after an erase,
    // because the next line has moved into its place; so duplicates of the key go as well.
    for (size_t i = header + 1; i < SectionEnd(header);) {
      if (lines[i].kind == Pair && SameText(lines[i].name, key)) {
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i));
        erased = true;
      } else {
        ++i;
      }
    }
    return erased;
  }
};

namespace {

bool HasBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Checks what a write would put into the file; returns the trimmed names.
void CheckEntry(const std::string& fileName, std::string& section, std::string& key, const std::string& value) {
  section = Trim(section);
  key = Trim(key);
  // Refuses what Parse would read back differently: a bracket would cut the section name short, an
  // equals sign would split the key, and a leading bracket, semicolon or hash would stop the line
  // from being a pair. A line break would start another line. The test for an empty key comes
  // before key[0].
  bool bad = section.empty() || HasBreak(section) || section.find(']') != std::string::npos || key.empty() ||
             HasBreak(key) || key.find('=') != std::string::npos || key[0] == '[' || key[0] == ';' || key[0] == '#' ||
             HasBreak(value);
  if (bad) throw EIniFileException(Format("Invalid section, key or value for %s", fileName.c_str()));
}

// Device and inode reveal a file that was replaced by another, size and time one that was changed
// in place.
bool SameSignature(const IniImage::Signature& a, const struct stat& st) {
  return a.valid && a.exists && a.dev == st.st_dev && a.ino == st.st_ino && a.size == st.st_size &&
         a.mtime.tv_sec == st.st_mtim.tv_sec && a.mtime.tv_nsec == st.st_mtim.tv_nsec;
}

IniImage::Signature SignatureOf(const struct stat& st) {
  IniImage::Signature s;
  s.valid = true;
  s.exists = true;
  s.dev = st.st_dev;
  s.ino = st.st_ino;
  s.size = st.st_size;
  s.mtime = st.st_mtim;
  return s;
}

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write may take only part of the data, so the loop continues from done; an interrupted call
    // is repeated.
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// The file to replace: the target of a symbolic link, else the name itself.
std::string RealTarget(const std::string& fileName) {
  std::error_code ec;
  // A rename onto the link would replace the link itself and leave the file behind it unchanged.
  if (std::filesystem::is_symlink(fileName, ec)) {
    auto target = std::filesystem::weakly_canonical(fileName, ec);
    if (!ec) return target.string();
  }
  return fileName;
}

}  // namespace

// ---------------------------------------------------------------- TCustomIniFile

TCustomIniFile::TCustomIniFile(std::string fileName)
    : image_(std::make_unique<IniImage>()), fileName_(std::move(fileName)) {}

// Defined here because destroying the unique_ptr needs the complete IniImage.
TCustomIniFile::~TCustomIniFile() = default;

// Starts from an empty image marked as "no file" and fills it only after a complete read. Apart
// from the constructor, callers hold the mutex.
void TCustomIniFile::LoadImage() {
  image_->lines.clear();
  image_->signature = IniImage::Signature{};
  image_->signature.valid = true;
  // O_NONBLOCK: a FIFO under the name must not stall the open; it is no
  // regular file and reads as empty.
  int fd = ::open(fileName_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // No error is raised: a file that cannot be opened reads as empty.
  if (fd < 0) return;
  struct stat st;
  std::string text;
  // Taken from the open descriptor and before reading, so the signature belongs to the file that
  // is read, and a write during the read normally shows as a change at the next check.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // A read error discards the text collected so far, so that half a file is never taken for
      // the whole.
      if (n < 0) ok = false;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (!ok) return;
  image_->SetText(text);
  image_->signature = SignatureOf(st);
}

bool TCustomIniFile::FileChanged() const {
  struct stat st;
  // With no file there now, it has changed only if there was one before or if the signature is
  // invalid.
  if (::stat(fileName_.c_str(), &st) != 0) return !image_->signature.valid || image_->signature.exists;
  return !SameSignature(image_->signature, st);
}

// Writes the image to a temporary file and renames it over the target, so a reader sees either the
// old content or the new, never a part. The order is write, fsync, rename, then sync of the
// folder.
void TCustomIniFile::SaveImage() {
  const std::string target = RealTarget(fileName_);
  const std::string text = image_->Text();
  std::string tmp;
  auto fail = [&] {
    // For TIniFile the next Refresh then reloads the file and drops the edit that was not saved.
    image_->signature.valid = false;  // the file was not changed: read it again next time
    throw EIniFileException(Format("Unable to write to %s", fileName_.c_str()));
  };
  // Exclusive, mode 0600; the leftovers of a killed save go first.
  int fd = CreateSaveTemp(target, tmp);
  if (fd < 0) fail();
  struct stat old;
  // An existing file passes its owner and mode on to its replacement; a new one keeps the mode of
  // the temporary. Ownership is set first because changing it can clear the set-user and set-group
  // bits.
  if (::stat(target.c_str(), &old) == 0) {
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
      // Only a privileged process may give the file away; keep ours.
    }
    ::fchmod(fd, old.st_mode & 07777);
  }
  struct stat st;
  // fsync comes before the rename so that after a crash the name does not point to content that
  // never reached the disk. fstat comes after the write to get the final size and time.
  const bool ok = WriteAll(fd, text) && ::fsync(fd) == 0 && ::fstat(fd, &st) == 0;
  // The temporary stays open (and locked) until it is in place.
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    ::close(fd);
    fail();
  }
  ::close(fd);
  SyncFolderOf(target);  // makes the rename itself durable
  // The rename keeps the inode and modification time, so the next FileChanged recognises our own
  // save and does not reload.
  image_->signature = SignatureOf(st);
}

std::string TCustomIniFile::ReadString(const std::string& section, const std::string& ident, const std::string& def) {
  std::lock_guard lock(mutex_);
  Refresh();
  const IniImage::Line* line = image_->FindKey(Trim(section), Trim(ident));
  // A key that is present but empty gives an empty string, not def.
  return line ? line->value : def;
}

void TCustomIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  std::string s = section, k = ident;
  // Checked before locking and loading, so a bad entry raises without touching the file.
  CheckEntry(fileName_, s, k, value);
  std::lock_guard lock(mutex_);
  Refresh();
  // Parse trims values anyway, so spaces at the ends would not survive a reload.
  image_->Write(s, k, Trim(value));
  Changed();
}

int32_t TCustomIniFile::ReadInteger(const std::string& section, const std::string& ident, int32_t def) {
  std::string s = ReadString(section, ident, "");
  // Rewrites "0x1F" as "$1F", the hexadecimal form StrToIntDef reads. The size test leaves a bare
  // "0x" alone, which then gives def.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s = "$" + s.substr(2);
  return StrToIntDef(s, def);
}

void TCustomIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value) {
  WriteString(section, ident, IntToStr(value));
}

bool TCustomIniFile::ReadBool(const std::string& section, const std::string& ident, bool def) {
  // Works on numbers: any value but 0 is true, and a word such as "yes" gives def.
  return ReadInteger(section, ident, def ? 1 : 0) != 0;
}

void TCustomIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

double TCustomIniFile::ReadFloat(const std::string& section, const std::string& ident, double def) {
  std::string s = ReadString(section, ident, "");
  double v;
  // v is read only after TryStrToFloat has succeeded; missing, empty or malformed text gives def.
  return !s.empty() && TryStrToFloat(s, v) ? v : def;
}

void TCustomIniFile::WriteFloat(const std::string& section, const std::string& ident, double value) {
  WriteString(section, ident, FloatToStr(value));
}

void TCustomIniFile::ReadSection(const std::string& section, TStrings& strings) {
  std::lock_guard lock(mutex_);
  Refresh();
  strings.BeginUpdate();
  strings.Clear();
  // The keys point into the image, which stays unchanged while the lock is held.
  for (const IniImage::Line* key : image_->Keys(Trim(section))) strings.Add(key->name);
  strings.EndUpdate();
}

void TCustomIniFile::ReadSections(TStrings& strings) {
  std::lock_guard lock(mutex_);
  Refresh();
  strings.BeginUpdate();
  strings.Clear();
  // The names already listed, so that a section split over several headers appears once, in its
  // first spelling.
  std::vector<const std::string*> names;
  for (const auto& line : image_->lines) {
    if (line.kind != IniImage::Section) continue;
    bool seen = false;
    for (const std::string* n : names) seen = seen || SameText(*n, line.name);
    if (seen) continue;
    names.push_back(&line.name);
    strings.Add(line.name);
  }
  strings.EndUpdate();
}

void TCustomIniFile::ReadSectionValues(const std::string& section, TStrings& strings) {
  std::lock_guard lock(mutex_);
  Refresh();
  strings.BeginUpdate();
  strings.Clear();
  for (const IniImage::Line* key : image_->Keys(Trim(section))) strings.Add(key->name + "=" + key->value);
  strings.EndUpdate();
}

bool TCustomIniFile::SectionExists(const std::string& section) {
  std::lock_guard lock(mutex_);
  Refresh();
  // True only if the first section of that name has a key; a bare header does not count, though
  // ReadSections lists it.
  return !image_->Keys(Trim(section)).empty();
}

bool TCustomIniFile::ValueExists(const std::string& section, const std::string& ident) {
  std::lock_guard lock(mutex_);
  Refresh();
  return image_->FindKey(Trim(section), Trim(ident)) != nullptr;
}

void TCustomIniFile::EraseSection(const std::string& section) {
  std::lock_guard lock(mutex_);
  Refresh();
  // Calls Changed only when something was removed, so erasing an absent section does not rewrite
  // the file.
  if (image_->EraseSection(Trim(section))) Changed();
}

void TCustomIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  std::lock_guard lock(mutex_);
  Refresh();
  if (image_->DeleteKey(Trim(section), Trim(ident))) Changed();
}

// ---------------------------------------------------------------- TIniFile

TIniFile::TIniFile(std::string fileName) : TCustomIniFile(std::move(fileName)) {}

void TIniFile::Refresh() {
  // Costs one stat per call while the file is unchanged.
  if (FileChanged()) LoadImage();
}

void TIniFile::Changed() { SaveImage(); }

// ---------------------------------------------------------------- TMemIniFile

TMemIniFile::TMemIniFile(std::string fileName) : TCustomIniFile(std::move(fileName)) { LoadImage(); }

void TMemIniFile::UpdateFile() {
  std::lock_guard lock(mutex_);
  // Writes the image whole, without a Refresh: changes others made to the file since it was loaded
  // are replaced, not merged.
  SaveImage();
}

void TMemIniFile::Clear() {
  std::lock_guard lock(mutex_);
  // Empties the image only; the file keeps its content until UpdateFile.
  image_->lines.clear();
}

void TMemIniFile::GetStrings(TStrings& strings) {
  std::lock_guard lock(mutex_);
  strings.BeginUpdate();
  strings.Clear();
  // Raw lines, so comments and blank lines are included.
  for (const auto& line : image_->lines) strings.Add(line.raw);
  strings.EndUpdate();
}

// Replaces the image's lines but not its line-end style or byte order mark, and does not save.
void TMemIniFile::SetStrings(const TStrings& strings) {
  std::lock_guard lock(mutex_);
  image_->lines.clear();
  for (int32_t i = 0; i < strings.Count(); ++i) {
    // A line of the list that holds breaks becomes several lines of the file.
    IniImage part;
    part.SetText(strings[i]);
    // SetText yields no lines for an empty string, so without this the blank lines of the list
    // would vanish.
    if (part.lines.empty()) part.lines.push_back(IniImage::Parse(""));
    for (auto& line : part.lines) image_->lines.push_back(std::move(line));
  }
}

}  // namespace kv
