/*
 * Drives the office program through a Python child process that runs the embedded bridge script.
 * StartCalc builds the object, whose constructor joins a socket pair to the child's standard input
 * and output, spawns it and waits for READY. A method call then becomes one text line with hex
 * arguments, sent by Call, which blocks until ReadLine brings the answer and turns anything but OK
 * into EOleError. Requests and answers carry no number, so they are matched by order alone: one
 * call has to finish before the next starts. End closes the sending side, drains the output and
 * reaps the child.
 */
#include "platform/ole/CalcAutomation.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <vector>

#include "platform/rtl/AnsiStrings.h"

extern char** environ;

namespace kv {

// Handed to posix_spawn, which does not search PATH, so this has to be a path and not a bare name.
std::string CalcPython = "/usr/bin/python3";
std::string CalcProgram = "soffice";
// Also bounds the wait for READY at start and the waits in End, since they too go through
// ReadLine.
int CalcCallTimeout = 120000;

namespace {

// The bridge, run by Python: it starts the office program headless with a
// profile of its own, then takes one call a line ("Name hex-arg hex-arg ...")
// on standard input and answers "OK" or "ERR hex-text" on standard output.
// End of input or Quit ends the program.
constexpr const char* kBridge = R"py(
import binascii, os, shutil, signal, subprocess, sys, tempfile, time


def reply(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def fail(error):
    reply("ERR " + binascii.hexlify(str(error).encode("utf-8", "replace")).decode("ascii"))


try:
    import uno
    from com.sun.star.beans import PropertyValue
except Exception as e:
    fail("the office bridge for Python is missing: %s" % e)
    sys.exit(1)

ansi_page, oem_page, program = sys.argv[1], sys.argv[2], sys.argv[3]

# Code page numbers as the office program names its text encodings.
ENCODINGS = {1252: 1, 437: 3, 850: 4, 860: 5, 861: 6, 863: 7, 865: 8, 737: 9, 852: 13, 857: 14, 862: 15,
             864: 16, 866: 17, 869: 18, 874: 20, 1250: 33, 1251: 34, 1253: 35, 1254: 36, 1255: 37,
             1256: 38, 1257: 39, 932: 60, 936: 61, 949: 62, 950: 63, 65001: 76, 1258: 84}


def page_number(name):
    n = name.upper()
    if n in ("UTF-8", "UTF8"):
        return 65001
    for prefix in ("WINDOWS-", "CP", "IBM-", "IBM", "MS"):
        if n.startswith(prefix) and n[len(prefix):].isdigit():
            return int(n[len(prefix):])
    return 0


def encoding_of(origin):
    page = {2: page_number(ansi_page), 3: page_number(oem_page)}.get(origin, origin)
    if page not in ENCODINGS:
        raise ValueError("unknown code page %s" % page)
    return str(ENCODINGS[page])


def prop(name, value):
    p = PropertyValue()
    p.Name, p.Value = name, value
    return p


def url(raw):
    return uno.systemPathToFileUrl(os.path.abspath(os.fsdecode(raw)))


exe = shutil.which(program)
if not exe:
    fail("%s not found" % program)
    sys.exit(1)
profile = tempfile.mkdtemp(prefix="kvcalc-")
pipe_name = "kvcalc%d" % os.getpid()
office = subprocess.Popen(
    [exe, "--headless", "--invisible", "--nologo", "--norestore", "--nodefault", "--nolockcheck",
     "-env:UserInstallation=" + uno.systemPathToFileUrl(profile), "--accept=pipe,name=%s;urp;" % pipe_name],
    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)


def end_office():
    try:
        if desktop is not None:
            desktop.terminate()
    except Exception:
        pass
    try:
        office.wait(timeout=30)
    except Exception:
        os.killpg(office.pid, signal.SIGKILL)
        office.wait()
    shutil.rmtree(profile, ignore_errors=True)


desktop = None
local = uno.getComponentContext()
resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
deadline = time.monotonic() + 120
while desktop is None:
    try:
        ctx = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % pipe_name)
        desktop = ctx.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", ctx)
    except Exception as e:
        if office.poll() is not None or time.monotonic() > deadline:
            fail("the office program did not start: %s" % e)
            end_office()
            sys.exit(1)
        time.sleep(0.1)

doc = None


def workbook():
    if doc is None:
        raise RuntimeError("no active workbook")
    return doc


def sheet():
    return workbook().getCurrentController().getActiveSheet()


def flag(raw):
    return raw == b"1"


def OpenText(name, origin, start_row, data_type, qualifier, consecutive, tab, semicolon, comma, space, other):
    global doc
    if int(data_type) != 1:
        raise ValueError("only delimited text is supported")
    if flag(other):
        raise ValueError("no other delimiter given")
    seps = [code for on, code in ((tab, "9"), (semicolon, "59"), (comma, "44"), (space, "32")) if flag(on)]
    if flag(consecutive):
        seps.append("MRG")
    quote = {1: "34", 2: "39", 3: ""}[int(qualifier)]
    options = ",".join(["/".join(seps), quote, encoding_of(int(origin)), str(int(start_row)), "", "", "false", "true"])
    loaded = desktop.loadComponentFromURL(url(name), "_blank", 0, (
        prop("FilterName", "Text - txt - csv (StarCalc)"), prop("FilterOptions", options), prop("Hidden", True)))
    if loaded is None:
        raise IOError("cannot open %s" % os.fsdecode(name))
    doc = loaded


def SelectRange(cell1, cell2):
    rng = sheet().getCellRangeByName(cell1.decode() + ":" + cell2.decode())
    workbook().getCurrentController().select(rng)


def SetActiveRowBold(on):
    controller = workbook().getCurrentController()
    row = controller.getSelection().getRangeAddress().StartRow
    weight = 150.0 if flag(on) else 100.0
    cells = controller.getActiveSheet().getRows().getByIndex(row)
    for p in ("CharWeight", "CharWeightAsian", "CharWeightComplex"):
        cells.setPropertyValue(p, weight)


def SetCellsShrinkToFit(on):
    sheet().setPropertyValue("ShrinkToFit", flag(on))


def AutoFitColumns():
    s = sheet()
    cursor = s.createCursor()
    cursor.gotoEndOfUsedArea(False)
    last = cursor.getRangeAddress().EndColumn
    s.getCellRangeByPosition(0, 0, last, 0).getColumns().setPropertyValue("OptimalWidth", True)


FILTERS = {43: "MS Excel 97", 56: "MS Excel 97"}


def SaveAs(name, file_format):
    f = FILTERS.get(int(file_format))
    if f is None:
        raise ValueError("file format %s is not supported" % int(file_format))
    workbook().storeAsURL(url(name), (prop("FilterName", f), prop("Overwrite", True)))


def CloseWorkbook(save):
    global doc
    book = workbook()
    if flag(save):
        book.store()
    doc = None
    book.close(True)


def Quit():
    global doc
    if doc is not None:
        try:
            doc.close(True)
        except Exception:
            pass
        doc = None


CALLS = {f.__name__: f for f in (OpenText, SelectRange, SetActiveRowBold, SetCellsShrinkToFit, AutoFitColumns,
                                 SaveAs, CloseWorkbook, Quit)}

reply("READY")
for line in sys.stdin.buffer:
    words = line.split()
    if not words:
        continue
    call = words[0].decode("ascii", "replace")
    try:
        CALLS[call](*[binascii.unhexlify(w) for w in words[1:]])
        reply("OK")
    except Exception as e:
        fail("%s: %s" % (call, e))
    if call == "Quit":
        break
Quit()
end_office()
)py";

// Hex, so that file names travel whatever bytes they hold.
std::string Hex(std::string_view s) {
  // A byte becomes two digits, high half first: "A1" travels as "4131". Blanks and line ends turn
  // into digits too, so they cannot split the line.
  static const char digits[] = "0123456789abcdef";
  std::string r;
  r.reserve(s.size() * 2);
  // Taken as unsigned, because a byte above 0x7F in a signed char would give a negative index.
  for (unsigned char c : s) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

std::string Unhex(std::string_view s) {
  // Expects hex digits and does not check them. OR with 0x20 folds capitals to small letters, so
  // 'F' and 'f' both give 15; "4f" becomes 4 << 4 | 15, the letter O.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string r;
  for (size_t i = 0; i + 1 < s.size(); i += 2) r += static_cast<char>(nibble(s[i]) << 4 | nibble(s[i + 1]));
  return r;
}

std::string Flag(bool b) { return b ? "1" : "0"; }

// The program's side of one bridge: a child process and the socket its
// standard input and output are joined to.
class TCalcAutomation final : public TSpreadsheetAutomation {
public:
  TCalcAutomation() {
    int sv[2];
    // Close-on-exec keeps both ends out of other programs this process starts; a stray copy of the
    // child's end would hold back the end of output that ReadLine waits for.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
      throw EOleError(Format("Cannot start %s: %s", CalcProgram.c_str(), std::strerror(errno)));
    sock_ = sv[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The arguments go to the program as they are: no shell reads them.
    std::vector<std::string> args = {CalcPython, "-c", kBridge, AnsiCodePage, OemCodePage, CalcProgram};
    // argv holds pointers into the strings of args, so args must not change or go away before
    // posix_spawn returns. After -c the script sees the two code pages and the program as
    // sys.argv[1] to sys.argv[3].
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = ::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    // posix_spawn returns its error number instead of setting errno, and pid_ is not to be relied
    // on after a failure; -1 keeps End from signalling or waiting for it.
    if (rc != 0) {
      pid_ = -1;
      End();
      throw EOleError(Format("Cannot start %s: %s", CalcPython.c_str(), std::strerror(rc)));
    }
    const std::optional<std::string> ready = ReadLine();
    if (ready != "READY") {
      // No destructor runs for a failed start: the bridge is ended here.
      End();
      throw EOleError(ErrorText(ready));
    }
  }

  ~TCalcAutomation() override { End(); }

  // Arguments travel by position, numbers as decimal text. With Origin 2 under CP949, StartRow 1,
  // qualifier 1 and just Tab set, the bridge builds the filter options "9,34,62,1,,,false,true". A
  // DataType other than 1, or Other set, is refused and comes back as EOleError.
  void OpenText(const std::string& FileName, int Origin, int StartRow, int DataType, int TextQualifier,
                bool ConsecutiveDelimiter, bool Tab, bool Semicolon, bool Comma, bool Space, bool Other) override {
    Call("OpenText", {FileName, IntToStr(Origin), IntToStr(StartRow), IntToStr(DataType), IntToStr(TextQualifier),
                      Flag(ConsecutiveDelimiter), Flag(Tab), Flag(Semicolon), Flag(Comma), Flag(Space), Flag(Other)});
  }
  void SelectRange(const std::string& Cell1, const std::string& Cell2) override { Call("SelectRange", {Cell1, Cell2}); }
  // Works on the first row of the current selection, so SelectRange decides which row it is and
  // has to come before.
  void SetActiveRowBold(bool Value) override { Call("SetActiveRowBold", {Flag(Value)}); }
  void SetCellsShrinkToFit(bool Value) override { Call("SetCellsShrinkToFit", {Flag(Value)}); }
  void AutoFitColumns() override { Call("AutoFitColumns", {}); }
  // Formats 43 and 56 lead to the same filter, others are refused; a file already there is
  // overwritten.
  void SaveAs(const std::string& FileName, int FileFormat) override {
    Call("SaveAs", {FileName, IntToStr(FileFormat)});
  }
  // The bridge forgets its workbook here, so later calls that need one fail until OpenText loads
  // another.
  void CloseWorkbook(bool SaveChanges) override { Call("CloseWorkbook", {Flag(SaveChanges)}); }
  // OK comes back before the office program has ended; the wait for that happens in End.
  void Quit() override { Call("Quit", {}); }

private:
  // End of input makes the bridge end the office program and exit; what it
  // still says is read up to the end of its output. The bridge is reaped.
  void End() {
    if (sock_ < 0) return;
    ::shutdown(sock_, SHUT_WR);
    // The bridge's output closes when it exits, after ending the office program and removing its
    // profile, so reading to the end waits for that clean-up.
    while (ReadLine()) {}
    // A bridge that timed out, now or in an earlier call, may not exit by itself, and waitpid
    // would then block. The pid_ test matters because kill with -1 addresses all processes the
    // caller may signal.
    if (timedOut_ && pid_ > 0) ::kill(pid_, SIGKILL);
    ::close(sock_);
    sock_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
      pid_ = -1;
    }
  }

  void Call(const char* name, std::initializer_list<std::string> args) {
    // Call("SelectRange", {"A1", "B2"}) sends "SelectRange 4131 4232" and a line end. The name has
    // to be a key of CALLS in the script.
    std::string line = name;
    for (const std::string& a : args) line += " " + Hex(a);
    line += "\n";
    for (size_t done = 0; done < line.size();) {
      // MSG_NOSIGNAL turns a vanished bridge into an error return; SIGPIPE would by default end
      // this process.
      const ssize_t n = ::send(sock_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EOleError(Format("%s: the spreadsheet program is gone", name));
      done += static_cast<size_t>(n);
    }
    const std::optional<std::string> reply = ReadLine();
    // An absent reply differs from "OK" as well, so a time-out or a dead bridge throws here too.
    if (reply != "OK") throw EOleError(ErrorText(reply));
  }

  // The bridge hexes its UTF-8 message after the four characters "ERR "; an absent reply or other
  // text gets the fixed sentence.
  static std::string ErrorText(const std::optional<std::string>& reply) {
    if (reply && reply->rfind("ERR ", 0) == 0) return Utf8ToAnsi(Unhex(reply->substr(4)));
    return "The spreadsheet program stopped answering";
  }

  // One answer line; none at the end of the output or after the time-out.
  std::optional<std::string> ReadLine() {
    // Fixed once for the whole line, so signals and partial data do not lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(CalcCallTimeout);
    while (true) {
      const size_t eol = pending_.find('\n');
      if (eol != std::string::npos) {
        std::string line = pending_.substr(0, eol);
        pending_.erase(0, eol + 1);
        return line;
      }
      using std::chrono::duration_cast, std::chrono::milliseconds;
      const auto left = duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      pollfd p{sock_, POLLIN, 0};
      const int r = left > 0 ? ::poll(&p, 1, static_cast<int>(left)) : 0;
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        timedOut_ = true;
        return std::nullopt;
      }
      char buf[4096];
      const ssize_t n = ::recv(sock_, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      // Zero is the end of the output. That is not a time-out, so timedOut_ stays as it was and
      // End does not kill on its account.
      if (n <= 0) return std::nullopt;
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int sock_ = -1;
  std::string pending_;
  // Set by ReadLine and not cleared again; End then kills the bridge before it waits.
  bool timedOut_ = false;
};

}  // namespace

std::unique_ptr<TSpreadsheetAutomation> StartCalc() { return std::make_unique<TCalcAutomation>(); }

}  // namespace kv
