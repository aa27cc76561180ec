// zavimage's operating-system layer on Win32; platform_posix.cpp is the
// other half, and the build compiles one of them.
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <ctime>
#include <utility>

#include "platform/descriptors.h"
#include "platform/platform.h"

namespace zavimage::platform {
namespace {

// Provides file, folder and interrupt services through Win32 calls, and pipes and standard streams
// through the C runtime's descriptors. The first report errors by GetLastError(), turned into text
// by win_error(), the second by errno. File keeps a HANDLE in m_native; open() inspects a handle
// meant for writing before handing it out, and reads and writes carry their own offsets. The
// interrupt flag is set on the console handler's thread or on the one from
// interrupt_when_closed(), and is read by interrupt_requested(); nothing here clears it.
std::atomic<bool> g_interrupted{false};

[[noreturn]] void fail(const std::string& what, const std::string& path, const std::string& reason, bool no_space = false) {
    throw FileError(what + " '" + path + "': " + reason, no_space);
}

}  // namespace

bool interrupt_requested() { return g_interrupted.load(); }

// Microsoft's _s functions take the result first and the time second, the reverse of the POSIX _r
// calls.
void broken_down_time(std::time_t t, bool utc, std::tm* out) {
    if (utc)
        gmtime_s(out, &t);
    else
        localtime_s(out, &t);
}

namespace {

// System messages end in a line break, which is trimmed so that the code can follow on the same
// line: 5 gives "Access is denied. (error 5)" on an English system. Without a message for the
// code, n is 0 and the number alone remains.
std::string win_error(DWORD code) {
    char buf[256];
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == '\r' || buf[n - 1] == ' ')) --n;
    return std::string(buf, n) + " (error " + std::to_string(code) + ")";
}

BOOL WINAPI console_handler(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            // exchange() returns the earlier value, so the first event sets the flag and reports
            // itself handled. It does not matter who set the flag: after a cancel through
            // interrupt_when_closed(), the first Ctrl+C already takes the default action.
            if (g_interrupted.exchange(true)) return FALSE;  // second one: default action ends us
            return TRUE;
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // The process ends when this returns; give the main thread time to
            // cancel and save the map.
            g_interrupted = true;
            Sleep(4000);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        try {
            close();
        } catch (const FileError&) {
        }
        m_path = std::move(other.m_path);
        m_native = std::exchange(other.m_native, kClosed);
    }
    return *this;
}

File File::open(const std::string& path, OpenMode mode) {
    const DWORD access = mode == OpenMode::ReadOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    // Writing modes open a reparse point itself (never what it points to)
    // and refuse it, as they refuse a second hard link.
    const bool writing = mode != OpenMode::ReadOnly;
    const DWORD attributes = FILE_ATTRIBUTE_NORMAL | (writing ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    DWORD disposition = mode == OpenMode::ReadOnly || mode == OpenMode::ReadWrite ? OPEN_EXISTING : CREATE_NEW;
    HANDLE h = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, disposition, attributes, nullptr);
    DWORD err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
    bool truncate = false;
    if (h == INVALID_HANDLE_VALUE && mode == OpenMode::CreateTruncate &&
        (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)) {
        // The name is taken, so CreateTruncate opens what is there with its contents intact; it is
        // emptied only after the checks below, since it might be a link to another file.
        h = CreateFileA(path.c_str(), access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, attributes, nullptr);
        err = h == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        truncate = true;
    }
    if (h == INVALID_HANDLE_VALUE)
        fail("cannot open", path, err == ERROR_FILE_EXISTS ? std::string("it exists already") : win_error(err));
    File f;
    f.m_path = path;
    // f owns the handle from here, so a refusal below closes it on the way out.
    f.m_native = reinterpret_cast<intptr_t>(h);
    if (writing) {
        BY_HANDLE_FILE_INFORMATION info{};
        if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || info.nNumberOfLinks != 1)
            fail("cannot open", path, "it is not a file of its own (a link, or not a regular file)");
        if (truncate) f.resize(0);
    }
    return f;
}

bool File::is_open() const { return m_native != kClosed; }

void File::write_at(int64_t offset, const void* data, size_t len) {
    const auto* p = static_cast<const char*>(data);
    while (len > 0) {
        // The handle was opened without FILE_FLAG_OVERLAPPED, so the call still waits until it is
        // done; ov only supplies the position. Its two halves hold the 64-bit offset: 0x120000000
        // becomes Offset 0x20000000 and OffsetHigh 1.
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
        ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        // WriteFile() counts in 32 bits, so a longer buffer goes out in pieces of at most 1 GiB:
        // 0x90000000 bytes take two full pieces and one of 0x10000000.
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD done = 0;
        if (!WriteFile(reinterpret_cast<HANDLE>(m_native), p, chunk, &done, &ov)) {
            const DWORD err = GetLastError();
            fail("cannot write", m_path, win_error(err), err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL);
        }
        if (done == 0) fail("cannot write", m_path, "no progress");
        p += done;
        len -= done;
        offset += done;
    }
}

size_t File::read_at(int64_t offset, void* data, size_t len) {
    auto* p = static_cast<char*>(data);
    size_t total = 0;
    while (len > 0) {
        OVERLAPPED ov{};
        ov.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset));
        ov.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
        const DWORD chunk = len > 0x40000000u ? 0x40000000u : static_cast<DWORD>(len);
        DWORD done = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(m_native), p, chunk, &done, &ov)) {
            const DWORD err = GetLastError();
            // With a position given, a read that starts at or past the end fails with this code
            // instead of returning 0 bytes. Both mean the end, and total says how much was read
            // before it.
            if (err == ERROR_HANDLE_EOF) break;
            fail("cannot read", m_path, win_error(err));
        }
        if (done == 0) break;
        p += done;
        len -= done;
        offset += done;
        total += done;
    }
    return total;
}

int64_t File::size() const {
    LARGE_INTEGER li{};
    if (!GetFileSizeEx(reinterpret_cast<HANDLE>(m_native), &li)) fail("cannot get the size of", m_path, win_error(GetLastError()));
    return li.QuadPart;
}

void File::resize(int64_t size) {
    LARGE_INTEGER li{};
    li.QuadPart = size;
    // SetEndOfFile() cuts or extends at the file pointer, so the pointer is moved first. It can
    // stay there, as write_at() and read_at() give their own positions.
    if (!SetFilePointerEx(reinterpret_cast<HANDLE>(m_native), li, nullptr, FILE_BEGIN) ||
        !SetEndOfFile(reinterpret_cast<HANDLE>(m_native))) {
        const DWORD err = GetLastError();
        fail("cannot resize", m_path, win_error(err), err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL);
    }
}

void File::sync() {
    if (!FlushFileBuffers(reinterpret_cast<HANDLE>(m_native))) {
        const DWORD err = GetLastError();
        fail("cannot flush", m_path, win_error(err), err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL);
    }
}

// Windows' cache manager writes dirty pages behind the writer on its own.
void File::start_writeback(int64_t, int64_t) {}

void File::close() {
    if (m_native == kClosed) return;
    // Cleared before the call, so that after a failed CloseHandle() the destructor does not try
    // the same handle again.
    HANDLE h = reinterpret_cast<HANDLE>(std::exchange(m_native, kClosed));
    if (!CloseHandle(h)) fail("cannot close", m_path, win_error(GetLastError()));
}

bool file_exists(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void replace_file(const std::string& from, const std::string& to) {
    // WRITE_THROUGH returns only once the move is on disk.
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail("cannot rename to " + to + ":", from, win_error(GetLastError()));
}

void remove_file(const std::string& path) noexcept { DeleteFileA(path.c_str()); }

std::string host_name() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return {};
    return std::string(name, size);
}

bool name_taken(const std::string& path) { return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool is_own_file(const std::string& path) {
    // Access 0 asks for attributes only and sharing is full, so a file in use elsewhere can still
    // be examined. BACKUP_SEMANTICS lets a folder be opened, and OPEN_REPARSE_POINT the link
    // itself; both are then turned down by their attributes.
    HANDLE h = CreateFileA(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool ok = GetFileInformationByHandle(h, &info) &&
                    !(info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) &&
                    info.nNumberOfLinks == 1;
    CloseHandle(h);
    return ok;
}

std::string path_in(const std::string& dir, const std::string& leaf) { return dir + "\\" + leaf; }

void create_directory_new(const std::string& path) {
    if (!CreateDirectoryA(path.c_str(), nullptr)) fail("cannot create the folder", path, win_error(GetLastError()));
}

void remove_directory(const std::string& path) noexcept { RemoveDirectoryA(path.c_str()); }

void rename_new(const std::string& from, const std::string& to) {
    // Without REPLACE_EXISTING the move is refused when the name is taken.
    if (!MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH))
        fail("cannot rename to " + to + ":", from, win_error(GetLastError()));
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }
// In text mode the runtime would write each LF byte as CR LF and damage binary data.
void set_stderr_binary() { _setmode(_fileno(stderr), _O_BINARY); }

void install_interrupt_handler() { SetConsoleCtrlHandler(console_handler, TRUE); }

// The console handler runs on a thread of its own; nothing to block.
InterruptsBlocked::InterruptsBlocked() : m_saved{} {}
InterruptsBlocked::~InterruptsBlocked() = default;

// Reads byte by byte until a newline, the end or an error, each of which counts as the request to
// cancel. The source is noted before the flag is set, so whoever sees the flag can already read
// it.
void interrupt_when_closed(int fd) {
    std::thread([fd] {
        std::string said;
        char c;
        while (_read(fd, &c, 1) == 1 && c != '\n')
            if (said.size() < kInterruptSourceMax) said += c;
        note_interrupt_source(said);
        g_interrupted = true;
    }).detach();
}

bool fd_is_open(int fd) { return fd >= 0 && _get_osfhandle(fd) != -1; }

bool write_fd(int fd, std::string_view text) {
    while (!text.empty()) {
        // Pieces of at most 64 KiB keep the count well within _write()'s int result: 150000 bytes
        // go as 65536, 65536 and 18928. On false, earlier pieces may already be out.
        const unsigned chunk = text.size() > 0x10000 ? 0x10000u : static_cast<unsigned>(text.size());
        const int n = _write(fd, text.data(), chunk);
        if (n <= 0) return false;
        text.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}


std::vector<std::string> utf8_arguments(int argc, char** argv) {
    int n = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
    std::vector<std::string> out;
    // If the wide command line does not split into argc parts, its entries cannot be matched to
    // argv, so argv's own bytes are returned unconverted.
    if (wide == nullptr || n != argc) {
        if (wide) LocalFree(wide);
        for (int i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        return out;
    }
    for (int i = 0; i < n; ++i) {
        // A length of -1 makes the call count the closing NUL as well: "é" yields 3, and the
        // string is cut to 2 after the conversion. A failed conversion gives an empty string, so
        // later arguments keep their places.
        const int len = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string s(len > 0 ? static_cast<size_t>(len) : 1, '\0');
        if (len > 0) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), len, nullptr, nullptr);
        s.resize(len > 0 ? static_cast<size_t>(len - 1) : 0);
        out.push_back(std::move(s));
    }
    LocalFree(wide);
    return out;
}

int64_t free_bytes(const std::string& path) {
    // The folder of the file: GetDiskFreeSpaceEx wants a directory.
    std::string dir = path;
    const size_t slash = dir.find_last_of("/\\");
    // The separator stays on: "D:\a.dd" gives "D:\", the root, where "D:" would mean the drive's
    // current folder. A bare name gives ".".
    dir = slash == std::string::npos ? "." : dir.substr(0, slash + 1);
    ULARGE_INTEGER avail{};
    if (!GetDiskFreeSpaceExA(dir.c_str(), &avail, nullptr, nullptr)) return -1;
    return static_cast<int64_t>(avail.QuadPart);
}

std::string operating_system_text() {
    // GetVersionEx reports what the program's manifest claims; ntdll's
    // RtlGetVersion the system's own numbers.
    using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    auto fn = ntdll ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
                    : nullptr;
    if (!fn || fn(&v) != 0) return "Windows";
    return "Windows " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
           std::to_string(v.dwBuildNumber);
}

namespace descriptors {

// _O_BINARY keeps CR and LF bytes as written. _O_NOINHERIT keeps these two descriptors out of
// child processes, where a write end left open would keep StdoutCapture::pump() waiting.
bool make_pipe(int fds[2]) { return _pipe(fds, 65536, _O_BINARY | _O_NOINHERIT) == 0; }
int duplicate(int fd) { return _dup(fd); }
// _dup2() returns 0 on success, not the new descriptor as POSIX dup2() does.
bool duplicate_onto(int fd, int onto) { return _dup2(fd, onto) == 0; }
std::ptrdiff_t read_some(int fd, void* buf, size_t n) {
    const int got = _read(fd, buf, n > 0x10000 ? 0x10000u : static_cast<unsigned>(n));
    return got;
}
void close_fd(int fd) {
    if (fd >= 0) _close(fd);
}
// The descriptor functions above report through errno, not GetLastError(); read it before another
// call changes it.
std::string last_error_text() { return std::strerror(errno); }

}  // namespace descriptors

}  // namespace zavimage::platform
