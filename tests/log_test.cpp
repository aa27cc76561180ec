// The diagnostic lines on the real standard output (a pipe, fully buffered,
// as when a host captures them): every line arrives whole and in order, and
// within 100 ms of being written, whether a flushing thread runs or not.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#define pipe(fds) _pipe(fds, 1 << 16, _O_BINARY)
#define dup _dup
#define dup2 _dup2
#define read _read
#define close _close
#else
#include <unistd.h>
#endif

#include <cstdlib>

#include "link/log.h"
#include "sys/event.h"

namespace {

using Clock = std::chrono::steady_clock;

// Standard output (or another stream) goes into a pipe read by a thread
// while this is alive.
class StdoutPipe {
public:
    explicit StdoutPipe(FILE* stream = stdout) : m_stream(stream), m_fd(stream == stdout ? 1 : 2) {
        std::fflush(m_stream);
        int fds[2];
        if (pipe(fds) != 0) return;
        m_saved = dup(m_fd);
        dup2(fds[1], m_fd);
        close(fds[1]);
        m_read = fds[0];
        if (m_stream == stdout) std::setvbuf(stdout, m_buffer, _IOFBF, sizeof m_buffer);
        m_reader = std::thread([this] {
            char chunk[4096];
            for (;;) {
                const int n = int(read(m_read, chunk, sizeof chunk));
                if (n <= 0) break;
                std::lock_guard<std::mutex> g(m_mutex);
                m_text.append(chunk, size_t(n));
                m_cv.notify_all();
            }
        });
    }
    ~StdoutPipe() {
        std::fflush(m_stream);
        dup2(m_saved, m_fd);  // the pipe's last writer is gone: the reader ends
        close(m_saved);
        if (m_reader.joinable()) m_reader.join();
        close(m_read);
    }
    bool ok() const { return m_read >= 0; }
    // The time until the text ends with `tail`, or -1 after a second.
    int MsUntilEndsWith(const std::string& tail) {
        const Clock::time_point t0 = Clock::now();
        std::unique_lock<std::mutex> g(m_mutex);
        const bool found = m_cv.wait_for(g, std::chrono::seconds(1), [&] {
            return m_text.size() >= tail.size() && m_text.compare(m_text.size() - tail.size(), tail.size(), tail) == 0;
        });
        if (!found) return -1;
        return int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count());
    }
    std::string Text() {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_text;
    }

private:
    FILE* m_stream;
    int m_fd;
    int m_saved = -1, m_read = -1;
    char m_buffer[1 << 16];
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::string m_text;
};

// A thread that flushes the pending lines as the link's timer thread does:
// woken by the first line left pending, it sleeps until they are due, and
// otherwise until it is woken.
class Flusher {
public:
    Flusher() {
        uint32_t error = 0;
        m_wake = sys::CreateAutoResetEvent(&error);
        ZavLogSetFlusher(true, m_wake.get());
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                const int64_t wait = ZavLogFlushPending();
                m_wake->WaitMicros(wait == INT64_MAX ? -1 : wait);
            }
        });
    }
    ~Flusher() {
        m_stop.store(true);
        m_wake->Set();
        m_thread.join();
        ZavLogSetFlusher(false, m_wake.get());
    }

private:
    std::shared_ptr<sys::Event> m_wake;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

TEST(LogLines, EveryLineIsOutWholeAndInOrderWithin100Ms) {
    const struct {
        const char* name;
        bool flusher;
        int lines;
    } cases[] = {
        {"no flushing thread, one line", false, 1},
        {"no flushing thread, a burst", false, 300},
        {"flushing thread, one line", true, 1},
        {"flushing thread, a burst", true, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected;
        {
            StdoutPipe out;
            ASSERT_TRUE(out.ok());
            std::unique_ptr<Flusher> flusher;
            if (c.flusher) {
                flusher = std::make_unique<Flusher>();
                // Past the interval, with the thread asleep until it is woken:
                // the burst's lines after the first wait for it.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            // Lines as the data path writes them: run-on marks, then lines.
            for (int i = 0; i < c.lines; ++i) {
                ZavLog("R=%d(exp:%d); ", i, i + 1);
                ZavLog("\nS=%d; ", i);
                ZavLog("\nStrmPktCmd_AccessData Response Error: %d\n", i);
                expected += "R=" + std::to_string(i) + "(exp:" + std::to_string(i + 1) + "); \nS=" +
                            std::to_string(i) + "; \nStrmPktCmd_AccessData Response Error: " +
                            std::to_string(i) + "\n";
            }
            const int ms = out.MsUntilEndsWith(expected.substr(expected.size() - 40));
            EXPECT_GE(ms, 0) << "the last line never came";
            EXPECT_LE(ms, 100);
            EXPECT_EQ(out.Text(), expected);
        }
    }
}

// Ending the flushing thread flushes what it left pending.
TEST(LogLines, StoppingTheFlusherFlushes) {
    StdoutPipe out;
    ASSERT_TRUE(out.ok());
    ZavLogSetFlusher(true);
    for (int i = 0; i < 50; ++i) ZavLog("\nline %d\n", i);
    ZavLogSetFlusher(false);
    EXPECT_GE(out.MsUntilEndsWith("\nline 49\n"), 0);
}

void SetLogSetting(const char* value) {
#ifdef _WIN32
    _putenv_s("ZAVAPI_LOG", value == nullptr ? "" : value);
#else
    if (value == nullptr) {
        unsetenv("ZAVAPI_LOG");
    } else {
        setenv("ZAVAPI_LOG", value, 1);
    }
#endif
    ZavLogConfigure();
}

std::string FileText(const std::string& path) {
    std::string text;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) text.append(chunk, n);
        std::fclose(f);
    }
    return text;
}

// ZAVAPI_LOG, read when the link opens, moves the lines or switches them off;
// the lines themselves stay byte for byte the same.
TEST(LogLines, ZavapiLogChoosesWhereTheLinesGo) {
    // Named afresh: the sanitizer builds may run this test at the same time.
    const std::string path = testing::TempDir() + "zavapi_log_test." + std::to_string(std::random_device{}()) + ".log";
    std::remove(path.c_str());
    const std::string earlier = "a line of an earlier run\r\n";
    {
        FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fputs(earlier.c_str(), f);
        std::fclose(f);
    }
    const std::string line = "\nStrmPktCmd_AccessData Response Error: 5\n";
    const struct {
        const char* setting;  // null: unset
        bool onStdout, onStderr, inFile;
    } cases[] = {
        {nullptr, true, false, false}, {"", true, false, false},     {"stdout", true, false, false},
        {"stderr", false, true, false}, {"off", false, false, false}, {path.c_str(), false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.setting == nullptr ? "unset" : c.setting);
        SetLogSetting(c.setting);
        const size_t before = FileText(path).size();
        std::string out, err;
        {
            StdoutPipe outPipe(stdout);
            StdoutPipe errPipe(stderr);
            ASSERT_TRUE(outPipe.ok() && errPipe.ok());
            ZavLog("R=7(exp:8); ");
            ZavLog("%s", line.c_str());
            SetLogSetting(nullptr);  // closes (and so flushes) the file
            // A last mark on each stream: once it is in, so is all before it.
            ZavLog("\nmark\n");
            std::fputs("\nmark\n", stderr);
            std::fflush(stderr);
            EXPECT_GE(outPipe.MsUntilEndsWith("\nmark\n"), 0);
            EXPECT_GE(errPipe.MsUntilEndsWith("\nmark\n"), 0);
            out = outPipe.Text();
            err = errPipe.Text();
        }
        const std::string all = "R=7(exp:8); " + line;
        EXPECT_EQ(out, (c.onStdout ? all : "") + "\nmark\n");
        EXPECT_EQ(err, (c.onStderr ? all : "") + "\nmark\n");
        const std::string file = FileText(path);
        EXPECT_EQ(file.substr(0, earlier.size()), earlier) << "the file is appended to, never replaced";
        EXPECT_EQ(file.substr(before), c.inFile ? all : "");
    }
    std::remove(path.c_str());
}

// A file that cannot be opened leaves the lines on standard output and says why.
TEST(LogLines, AFileThatCannotBeOpenedKeepsTheLinesOnStdout) {
    const std::string path = testing::TempDir() + "no-such-folder/zavapi.log";
    std::string out, err;
    {
        StdoutPipe outPipe(stdout);
        StdoutPipe errPipe(stderr);
        ASSERT_TRUE(outPipe.ok() && errPipe.ok());
        SetLogSetting(path.c_str());
        ZavLog("\nline\n");
        EXPECT_GE(outPipe.MsUntilEndsWith("\nline\n"), 0);
        EXPECT_GE(errPipe.MsUntilEndsWith("the log goes to standard output\n"), 0);
        SetLogSetting(nullptr);
        err = errPipe.Text();
    }
    EXPECT_NE(err.find(path), std::string::npos) << err;
}

}  // namespace
