// zavimage serve's decisions that need no server: the listen address, what
// the guard lets through, which files it hands out, and the live map.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <zlib.h>

#include "serve/acquisition_table.h"
#include "serve/live_state.h"
#include "serve/log_errors.h"
#include "serve/request_guard.h"
#include "serve/served_files.h"

namespace zavimage::serve {
namespace {

namespace fs = std::filesystem;

// Each row gives a text and the parse wanted from it. The last three fields matter only where ok
// is true; a refused text must leave a reason in error instead.
TEST(ListenAddress, FormsAndRefusals) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:8470", true, "127.0.0.1", 8470, true},
        {"127.1.2.3:1", true, "127.1.2.3", 1, true},
        {"localhost:9000", true, "127.0.0.1", 9000, true},
        {":9000", true, "127.0.0.1", 9000, true},
        {"0.0.0.0:8470", true, "0.0.0.0", 8470, false},
        {"192.168.1.20", true, "192.168.1.20", 8470, false},
        {"127.0.0.1:0", false, "", 0, false},
        {"127.0.0.1:65536", false, "", 0, false},
        {"127.0.0.1:80x", false, "", 0, false},
        {"127.0.0.1:", false, "", 0, false},
        {"256.0.0.1:80", false, "", 0, false},
        {"1.2.3:80", false, "", 0, false},
        {"1.2.3.4.5:80", false, "", 0, false},
        {"example.com:80", false, "", 0, false},
        {"[::1]:80", false, "", 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto a = parse_listen_address(c.text, error);
        // An ASSERT, not an EXPECT: a mismatch ends the whole test here, so the code below never
        // reads the fields of an address that was not parsed.
        ASSERT_EQ(a.has_value(), c.ok) << error;
        if (!a) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->loopback(), c.loopback);
    }
}

TEST(RandomToken, HexOfFixedLengthAndNotRepeated) {
    const std::string a = random_token(), b = random_token();
    // 32 hex digits of 4 bits each, which is room for 128 bits.
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

// The name has to match as a whole: a longer name that ends in zav_token or starts with it is
// another cookie. A cookie that is not there gives an empty string.
TEST(CookieValue, FindsTheNamedOneOnly) {
    EXPECT_EQ(cookie_value("zav_token=abc", "zav_token"), "abc");
    EXPECT_EQ(cookie_value("a=1; zav_token=abc; b=2", "zav_token"), "abc");
    EXPECT_EQ(cookie_value("xzav_token=abc", "zav_token"), "");
    EXPECT_EQ(cookie_value("zav_token_old=abc", "zav_token"), "");
    EXPECT_EQ(cookie_value("", "zav_token"), "");
}

// Every refusal and the requests that must pass, for a server on loopback
// without a token and for one beyond loopback with one.
TEST(RequestGuard, TableOfRequests) {
    const ListenAddress loop{"127.0.0.1", 8470};
    const ListenAddress lan{"0.0.0.0", 8470};
    const std::string token = "0123456789abcdef0123456789abcdef";
    using H = std::map<std::string, std::string>;
    // Header names are lower case as the map's keys. This is the complete set a change needs on
    // loopback: the Host, the Origin that agrees with it, and the JSON type. Most sets below are
    // copies with a single header changed, so that one header decides the outcome.
    const H json_post_loop{{"host", "127.0.0.1:8470"}, {"origin", "http://127.0.0.1:8470"},
                           {"content-type", "application/json"}};
    struct Case {
        const char* what;
        bool lan;
        const char* method;
        const char* path;
        H headers;
        int status;
    };
    // The token may come in the zav_token cookie or in the x-zav-token header; one of them is
    // enough.
    H with_cookie = {{"host", "10.0.0.5:8470"}, {"cookie", "zav_token=" + token}};
    H with_header = {{"host", "10.0.0.5:8470"}, {"x-zav-token", token}};
    // The token moved left by one with a 0 added: still 32 characters, so the length alone cannot
    // give it away. The next one is the opposite, a correct beginning that stops at 31.
    H wrong_token = {{"host", "10.0.0.5:8470"}, {"x-zav-token", token.substr(1) + "0"}};
    H short_token = {{"host", "10.0.0.5:8470"}, {"x-zav-token", token.substr(0, 31)}};
    H lan_post = with_cookie;
    lan_post["origin"] = "http://10.0.0.5:8470";
    lan_post["content-type"] = "application/json";
    H lan_post_other_origin = lan_post;
    lan_post_other_origin["origin"] = "http://evil.example";
    // The Origin stays the right one here, so the refusal must come from sec-fetch-site alone.
    H cross_site = json_post_loop;
    cross_site["sec-fetch-site"] = "cross-site";
    H same_origin = json_post_loop;
    same_origin["sec-fetch-site"] = "same-origin";
    // A plain HTML form can send this type to another site without a CORS preflight, which
    // application/json cannot; hence JSON is required and the answer is 415.
    H form_post = json_post_loop;
    form_post["content-type"] = "application/x-www-form-urlencoded";
    H no_origin = json_post_loop;
    no_origin.erase("origin");
    H null_origin = json_post_loop;
    // The text null is what browsers send for an origin they will not name, such as a sandboxed
    // frame. It must not be taken for a missing header, nor for a match.
    null_origin["origin"] = "null";
    H origin_other_port = json_post_loop;
    origin_other_port["origin"] = "http://127.0.0.1:8471";
    // 200 means that the guard lets the request through; no handler runs here. 405 is for a method
    // that does not fit the path, 415 for the body's type, and 403 for a wrong Host, Origin, fetch
    // site or token. Reading needs no Origin, but a POST that changes something does.
    const Case cases[] = {
        {"loopback page", false, "GET", "/", {{"host", "127.0.0.1:8470"}}, 200},
        {"localhost page", false, "GET", "/api/state", {{"host", "localhost:8470"}}, 200},
        {"rebinding name", false, "GET", "/api/state", {{"host", "evil.example:8470"}}, 403},
        {"other port in Host", false, "GET", "/", {{"host", "127.0.0.1:80"}}, 403},
        {"no Host", false, "GET", "/", {}, 403},
        {"PUT", false, "PUT", "/api/start", json_post_loop, 405},
        {"DELETE", false, "DELETE", "/", json_post_loop, 405},
        {"GET of a change", false, "GET", "/api/start", {{"host", "127.0.0.1:8470"}}, 405},
        {"GET of cancel", false, "GET", "/api/cancel", {{"host", "127.0.0.1:8470"}}, 405},
        {"POST to a read-only path", false, "POST", "/api/state", json_post_loop, 405},
        {"start from the page", false, "POST", "/api/start", json_post_loop, 200},
        {"start, same-origin fetch", false, "POST", "/api/start", same_origin, 200},
        {"start from another site", false, "POST", "/api/start", cross_site, 403},
        {"cancel from another origin", false, "POST", "/api/cancel", lan_post_other_origin, 403},
        {"origin on another port", false, "POST", "/api/cancel", origin_other_port, 403},
        {"start without Origin", false, "POST", "/api/start", no_origin, 403},
        {"start with Origin null", false, "POST", "/api/start", null_origin, 403},
        {"form post", false, "POST", "/api/start", form_post, 415},
        {"beyond loopback, no token", true, "GET", "/", {{"host", "10.0.0.5:8470"}}, 403},
        {"beyond loopback, no token, events", true, "GET", "/api/events", {{"host", "10.0.0.5:8470"}}, 403},
        {"beyond loopback, cookie", true, "GET", "/", with_cookie, 200},
        {"beyond loopback, header", true, "GET", "/api/state", with_header, 200},
        {"beyond loopback, wrong token", true, "GET", "/api/state", wrong_token, 403},
        {"beyond loopback, short token", true, "GET", "/api/state", short_token, 403},
        {"beyond loopback, start", true, "POST", "/api/start", lan_post, 200},
        {"beyond loopback, token but other origin", true, "POST", "/api/start", lan_post_other_origin, 403},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new guard for each row, so no row depends on the one before. An empty token is how a
        // server on loopback is set up, and no token is asked for there.
        const RequestGuard g(c.lan ? lan : loop, c.lan ? token : "");
        RequestView r{c.method, c.path, c.headers};
        const Verdict v = g.check(r);
        EXPECT_EQ(v.status, c.status) << v.reason;
        // The reason is empty exactly when the request passes, so each refusal has something to
        // tell the user.
        EXPECT_EQ(v.reason.empty(), c.status == 200) << v.reason;
    }
}

// The comparison is exact: another case in the last letter, one character fewer, or nothing at all
// does not match.
TEST(RequestGuard, TokenComparison) {
    const RequestGuard g({"0.0.0.0", 8470}, "0123456789abcdef");
    EXPECT_TRUE(g.token_matches("0123456789abcdef"));
    EXPECT_FALSE(g.token_matches("0123456789abcdeF"));
    EXPECT_FALSE(g.token_matches("0123456789abcde"));
    EXPECT_FALSE(g.token_matches(""));
    const RequestGuard none({"127.0.0.1", 8470}, "");
    EXPECT_FALSE(none.token_matches(""));  // no token: nothing opens with one
}

TEST(PlainName, AcceptedAndRefused) {
    // Near misses of the refused names: CONSOLE only begins with CON, COM10 and com0 lie outside
    // COM1 to COM9, LPT lacks its digit, and in a.con the device's name is the suffix, not the
    // part before the first dot.
    for (const char* ok : {"disk.img", "case-17_HDD3.E01", "a", "x+y.json", "D", "CONSOLE.img", "com0.img", "COM10",
                           "LPT", "nul_1.img", "a.con"}) {
        std::string e;
        EXPECT_TRUE(is_plain_name(ok, e)) << ok << ": " << e;
    }
    // One hundred and twenty-one letters, each allowed by itself, so only the length can be the
    // ground for refusal.
    const std::string long_name(121, 'a');
    // The name with a zero byte is built with its length, 3; without it the string would end at
    // the zero and be just x. The é is two UTF-8 bytes outside ASCII. The leading dash would look
    // like an option on a command line, and the colons are a Windows drive and a stream of a file.
    for (const std::string& bad : {std::string(), std::string(".."), std::string("."), std::string(".hidden"),
                                  std::string("-o"), std::string("a/b"), std::string("..\\x"), std::string("C:x"),
                                  std::string("a b"), std::string("a\nb"), std::string("x\0y", 3),
                                  std::string("file.txt:stream"), std::string("d\xc3\xa9.img"), long_name,
                                  // Windows' devices, whatever the case and the suffix, and a trailing dot
                                  std::string("CON"), std::string("nul"), std::string("Aux.img"),
                                  std::string("prn.E01"), std::string("COM1"), std::string("com9.img.json"),
                                  std::string("LPT1.raw"), std::string("lpt9"), std::string("disk.")}) {
        std::string e;
        EXPECT_FALSE(is_plain_name(bad, e)) << bad;
        EXPECT_FALSE(e.empty());
    }
}

// A real folder on disk for each test: lab is the folder served, with a file beside it that must
// stay out of reach. SetUp runs anew for every test, so a test may add files to m_dir without
// disturbing another.
class ServedFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The random number in the folder's name keeps tests that run at the same time from
        // sharing a folder, which TearDown would delete under the other.
        std::random_device r;
        m_root = fs::temp_directory_path() / ("zav-serve-test-" + std::to_string(r()));
        fs::create_directories(m_root / "lab" / "sub");
        // canonical needs a path that exists, so the folders are made first. The temporary folder
        // may itself be reached through a link, and the tests compare the parent of a served path
        // with m_dir, so m_dir must be the resolved form.
        m_dir = fs::canonical(m_root / "lab");
        write(m_dir / "disk.img.json", "{}");
        write(m_dir / "disk.img.html", "<p>x</p>");
        write(m_dir / "disk.img", "image bytes");
        write(m_dir / "sub" / "inner.json", "{}");
        // One level above the served folder, where ../secret.json would lead. As the file exists,
        // its refusal cannot be put down to a missing file.
        write(m_root / "secret.json", "{\"secret\":1}");
        // MinGW's C++ library cannot make links (Windows build): those cases
        // run where links can be made.
        std::error_code ec;
        // With an error_code the call does not throw, so a system without links sets m_links to
        // false instead of failing each test of the fixture.
        fs::create_symlink(m_root / "secret.json", m_dir / "out.json", ec);
        m_links = !ec;
        if (m_links) fs::create_symlink(m_dir / "disk.img.json", m_dir / "alias.json");
        // A folder with a report's suffix, to show that the kind of entry is looked at and not
        // just its name.
        fs::create_directory(m_dir / "folder.json");
    }
    void TearDown() override { fs::remove_all(m_root); }
    // The stream is a temporary that closes at the end of the statement, so the text is on disk
    // before the next step.
    static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

    fs::path m_root, m_dir;
    bool m_links = false;
};

TEST_F(ServedFiles, OnlyPlainRegularFilesInTheFolder) {
    struct Case {
        const char* name;
        bool ok;
        bool link = false;
    };
    const Case cases[] = {
        {"disk.img.json", true},
        {"disk.img.html", true},
        {"../secret.json", false},     // traversal
        {"..\\secret.json", false},    // traversal the Windows way
        {"..%2fsecret.json", false},   // a name, not decoded here: '%' is refused
        {"sub/inner.json", false},     // no sub-folders
        {"out.json", false, true},     // a link out of the folder
        {"alias.json", false, true},   // a link, even inside it
        {"folder.json", false},        // not a regular file
        {"missing.json", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without links these two names would simply be missing, and their refusal would prove
        // nothing about links.
        if (c.link && !m_links) continue;
        std::string why;
        // The content type is the caller's choice and comes back unchanged in the result; the path
        // must lie directly in m_dir.
        const auto f = resolve_served_file(m_dir, c.name, "text/plain", why);
        ASSERT_EQ(f.has_value(), c.ok) << why;
        if (f) {
            EXPECT_EQ(f->content_type, "text/plain");
            EXPECT_EQ(f->path.parent_path(), m_dir);
        } else {
            EXPECT_FALSE(why.empty());
        }
    }
}

// One gzip member of text; with cut, only what a sync flush after `text`
// gives (the start of a member whose process was killed), `more` never ended.
std::string gzip_member(const std::string& text, bool cut = false, const std::string& more = "") {
    z_stream z{};
    // In the window bits, 15 is the largest window, 32 KiB, and the added 16 makes zlib write a
    // gzip header and trailer instead of its own.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    auto put = [&](const std::string& in, int mode) {
        // Depending on how zlib is built, next_in is not a pointer to const, hence the cast;
        // deflate only reads the input.
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        char buf[1 << 16];
        // A full buffer may mean that more output is waiting, so deflate is called again until it
        // leaves room. Stopping after one call would lose output of the large member.
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, mode);
            out.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    };
    // A sync flush puts out all of the text given so far, ending on a whole byte, but without the
    // final block and the trailer. In the other case the text may stay inside zlib until Z_FINISH,
    // which adds what is in more and closes the member.
    put(text, cut ? Z_SYNC_FLUSH : Z_NO_FLUSH);
    if (!cut) put(more, Z_FINISH);
    // For a cut-off member this frees the state of an unfinished stream and returns an error code,
    // which does not matter here: the bytes are already in out.
    deflateEnd(&z);
    return out;
}

// The page's last error of a log, remembered between scans: after each step
// (a log growing a member at a time, cut off, trimmed, written anew, larger
// than any file read whole) it is the answer of a full reading, and a grown
// log is unpacked from where the last reading stopped only.
TEST(LastErrors, SameAsAFullReadingAndOnlyTheNewPartUnpacked) {
    const fs::path log = fs::temp_directory_path() / "zav_last_errors_test.log.gz";
    // A log left by a run that was broken off would come before the first member appended.
    fs::remove(log);
    // A fixed seed, so the large log is the same in each run.
    std::mt19937_64 random(7);
    std::string noise;  // text that does not compress: a log over 16 MiB
    noise.reserve(17 << 20);
    // Each 64-bit number gives 16 hex digits, four bits at a time, up to 17 * 1048576 = 17825792
    // characters: 1 MiB more than 16 MiB of unpacked text, all in one line.
    while (noise.size() < (17u << 20))
        for (uint64_t r = random(), i = 0; i < 16; ++i, r >>= 4) noise += "0123456789abcdef"[r & 15];
    noise += '\n';
    // The part before the x's is 19 characters long. Of the first kLineCap characters of the line,
    // kLineCap - 19 are therefore x's, which is the text wanted below. For the line to be cut at
    // all, kLineCap must stay below 5019.
    const std::string long_error = "T zavimage: error: " + std::string(5000, 'x') + "\n";
    enum Op { Append, Rewrite, Trim };
    struct Step {
        const char* what;
        Op op;
        std::string bytes;
        std::string want;
        bool only_new;  // unpacked no more than what was appended
    };
    // The order counts: each step works on the log the previous one left, and steps 4, 10 and 11
    // are also used by index below, so a step put in between must move those too. An error line is
    // one of zavimage's own with a space after the colon: error:no space and the library's error
    // leave two standing. A line may go on in the next member, and its \r is dropped.
    const Step steps[] = {
        {"first member", Append, gzip_member("T zavimage: error: one\nT zavimage: note\n"), "one", false},
        {"unchanged", Append, "", "one", true},
        {"a member more", Append, gzip_member("T library: x\nT zavimage: error: two\n"), "two", true},
        {"a member without an error", Append, gzip_member("T zavimage: error:no space\nT library: error: x\n"), "two", true},
        {"a cut-off member", Append, gzip_member("T zavimage: error: three\n", true), "three", true},
        {"trimmed by a resume", Trim, "", "two", false},
        {"a line across two members", Append, gzip_member("T zavimage: error: fo") + gzip_member("ur\r\n"), "four", true},
        {"a line longer than kept", Append, gzip_member(long_error),
         std::string(LastErrors::kLineCap - 19, 'x'), true},  // the part of the line kept
        {"over 16 MiB", Append, gzip_member("T zavimage: error: big\n", false, noise), "big", true},
        {"damage after it", Append, std::string("not gzip at all"), "big", true},
        {"written anew, smaller", Rewrite, gzip_member("T zavimage: error: anew\n"), "anew", false},
        {"written anew, as large", Rewrite, gzip_member("T zavimage: error: anex\n"), "anex", false},
    };
    // The last rewrite changes one letter and not the size, so a log that was replaced cannot be
    // told by its size alone. If the two packed differently, that step would no longer test this.
    ASSERT_EQ(steps[10].bytes.size(), steps[11].bytes.size());
    // One object for all steps: what it remembers from one step to the next is what is being
    // tested.
    LastErrors errors;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.op == Trim) {
            std::string text;
            {
                std::ifstream in(log, std::ios::binary);
                text.assign(std::istreambuf_iterator<char>(in), {});
            }
            // The whole members: all but the cut-off one appended last.
            const size_t cut = steps[4].bytes.size();
            // Takes off exactly the bytes that step 4 appended, so the log ends with the member
            // before it and the last error is two again.
            fs::resize_file(log, text.size() - cut);
        } else {
            // Binary keeps Windows from changing line-end bytes inside the gzip data. The
            // temporary stream closes at the end of the statement, so the readings below see all
            // of it.
            std::ofstream(log, std::ios::binary | (s.op == Append ? std::ios::app : std::ios::trunc))
                .write(s.bytes.data(), static_cast<std::streamsize>(s.bytes.size()));
        }
        // The free function is given nothing but the path and serves as the full reading; the
        // object that remembers must agree with it.
        EXPECT_EQ(last_error_in_log(log), s.want);
        EXPECT_EQ(errors.of(log), s.want);
        if (s.only_new) {
            // The bound is in bytes of the log, not of the text: the line of over 5000 characters
            // packs into far fewer. For the unchanged log it is 0, so nothing at all may be
            // unpacked.
            EXPECT_LE(errors.last_unpacked(), static_cast<int64_t>(s.bytes.size()));
        }
    }
    fs::remove(log);
    // Once the log is gone, the remembered answer must not be given any more.
    EXPECT_EQ(errors.of(log), "");
}

// Served by the acquisition they belong to, not by their suffix: an image
// named disk.html is no report, a stray .txt no record.
TEST_F(ServedFiles, OnlyTheFilesOfTheFoldersAcquisitions) {
    // A record of a raw image. It holds no file name, so both files written from it belong to
    // whatever image their own names point to: disk.html.json to disk.html, and disk.log.json to
    // disk.log.
    const std::string record =
        R"({"record": "zavimage acquisition record", "result": "done", "range": {"first_lba": 0, "sector_count": 8},
            "image": {"format": "raw"}, "unit": {"index": 0}})";
    for (const char* f : {"disk.html.json", "disk.log.json"}) write(m_dir / f, record);
    for (const char* f : {"disk.html", "disk.log", "disk.html.html", "disk.html.log.gz", "disk.html.txt", "stray.txt",
                          "notes.html", "disk.log.map"})
        write(m_dir / f, "x");
    AcquisitionTable table(m_dir, "zavimage");
    // The scan comes after all files are written and before the first question, since it is what
    // reads the folder's records into the table.
    table.scan();
    struct Case {
        const char* name;
        const char* type;  // nullptr: refused
    };
    // The fixture's disk.img.json does exist, but holds only {}, which is no record, so neither it
    // nor disk.img is handed out. DISK.HTML matters where the file system ignores case: there it
    // opens the raw image under another spelling.
    const Case cases[] = {
        {"disk.html.json", "application/json; charset=utf-8"},
        {"disk.html.html", "text/html; charset=utf-8"},
        {"disk.html.txt", "text/plain; charset=utf-8"},
        {"disk.html.log.gz", "text/plain; charset=utf-8"},
        {"disk.log.map", "text/plain; charset=utf-8"},
        {"disk.html", nullptr},   // an acquisition's raw image, whatever its suffix
        {"disk.log", nullptr},
        {"DISK.HTML", nullptr},
        {"stray.txt", nullptr},   // no acquisition's
        {"notes.html", nullptr},
        {"disk.img", nullptr},    // no record in the folder names it
        {"disk.img.json", nullptr},
        {"disk.log.html", nullptr},  // one of its names, but not there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        const auto f = table.served_file(c.name, why);
        ASSERT_EQ(f.has_value(), c.type != nullptr) << why;
        if (f) EXPECT_EQ(f->content_type, c.type);
        else EXPECT_FALSE(why.empty());
    }
}

TEST(ProgressLine, KeysAndValues) {
    const auto p = parse_progress_line("bytes=10 total=20 rate=5 eta=2 since_data_ms=3 status=done result=0");
    EXPECT_EQ(p.at("bytes"), "10");
    EXPECT_EQ(p.at("status"), "done");
    EXPECT_EQ(p.at("result"), "0");
    EXPECT_EQ(p.size(), 7u);
    EXPECT_TRUE(parse_progress_line("").empty());
    // Three odd pieces: a value without a key, a key without a value and a word without an equals
    // sign. The key without a value is kept, as an empty one.
    EXPECT_EQ(parse_progress_line("=x a= b").count("a"), 1u);
}

TEST(MapSummary, CellsShowTheWorstStateInside) {
    // 1 TB of 512-byte sectors, read up to a little past the middle, with
    // one bad sector: the bad cell shows, whatever the scale.
    const int64_t n = 1953525168;
    // The range begins at sector 100, and set takes sector numbers of the disk, not offsets into
    // the range; hence the 100 in both calls below.
    SectorMap m(100, n);
    m.set(100, n / 2 + 3, SectorState::Good);
    // This turns one sector already marked good into a bad one, so of the n / 2 + 3 good sectors n
    // / 2 + 2 are left.
    m.set(100 + n / 4, 1, SectorState::Bad);
    const MapSummary s = summarize_map(m, 256);
    ASSERT_EQ(s.cells.size(), 256u);
    EXPECT_EQ(s.good, n / 2 + 2);
    EXPECT_EQ(s.bad, 1);
    EXPECT_EQ(s.unread, n - n / 2 - 3);
    EXPECT_EQ(std::count(s.cells.begin(), s.cells.end(), '-'), 1);
    // A cell covers n / 256 sectors, about 7.6 million, so offset n / 4 is where cell 64 begins.
    // Likewise n / 2 is where cell 128 begins, and it holds the last three good sectors followed
    // by unread ones. Cells 0 to 127 without cell 64 make the 127 pluses.
    EXPECT_EQ(s.cells[64], '-');
    EXPECT_EQ(s.cells[0], '+');
    EXPECT_EQ(s.cells[128], '*');  // the cell where reading stopped
    EXPECT_EQ(s.cells[129], '?');
    EXPECT_EQ(s.cells[255], '?');
    EXPECT_EQ(std::count(s.cells.begin(), s.cells.end(), '+'), 127);
}

TEST(MapSummary, SmallRangeHasACellPerSector) {
    SectorMap m(0, 5);
    m.set(1, 1, SectorState::Good);
    m.set(3, 1, SectorState::Bad);
    // Five sectors asked for in 256 cells give five cells, not 256; an empty range gives no cells.
    EXPECT_EQ(summarize_map(m, 256).cells, "?+?-?");
    EXPECT_EQ(summarize_map(SectorMap(0, 0), 256).cells, "");
}

// The count is the number right before the word sectors, in either of the two texts. It has to be
// a word of its own, which x131072 is not. Zero counts as not announced, and so does a number too
// large for 64 bits, such as the 20 nines.
TEST(AnnouncedSectors, FromTheSourceTextsOnly) {
    const auto sectors = [](const char* t1, const char* t2) {
        return announced_sectors(UnitIdentity{"ZAV", "", t1, t2});
    };
    EXPECT_EQ(sectors("Generated disk", "67108864 bytes, 131072 sectors"), 131072);
    EXPECT_EQ(sectors("WDC 1 TB, 1953525168 sectors", ""), 1953525168);
    EXPECT_EQ(sectors("", ""), std::nullopt);
    EXPECT_EQ(sectors("", "sectors"), std::nullopt);
    EXPECT_EQ(sectors("", "x131072 sectors"), std::nullopt);
    EXPECT_EQ(sectors("", "0 sectors"), std::nullopt);
    EXPECT_EQ(sectors("", "99999999999999999999 sectors"), std::nullopt);
}

// What the page's form is refused before any child starts (the program to
// start does not exist: a request that passed every check would fail there).
TEST(StartRequest, RefusedBeforeTheStart) {
    std::random_device rd;
    const fs::path dir = fs::temp_directory_path() / ("zav-serve-start-" + std::to_string(rd()));
    fs::create_directories(dir);
    AcquisitionTable table(fs::canonical(dir), (dir / "no-such-zavimage").string());
    struct Case {
        const char* what;
        const char* name;
        int64_t lba, count;
        const char* format;
        const char* notes;
        const char* refusal;  // a part of the reason
    };
    // The disk has 131072 sectors, numbered 0 to 131071. From the last one at most 131072 - 131071
    // = 1 can be read, and 131072 is already past the end. The notes are refused for ewf only, and
    // a tab gets the same reason as a line break.
    const Case cases[] = {
        {"the whole disk and one more", "a.img", 0, 131073, "raw", "", "131072 sectors"},
        {"from the last sector, two", "a.img", 131071, 2, "raw", "", "at most 1"},
        {"a first sector past the end", "a.img", 131072, 1, "raw", "", "there is none"},
        {"line breaks in an E01's notes", "a", 0, 8, "ewf", "line 1\nline 2", "line breaks"},
        {"a tab in an E01's notes", "a", 0, 8, "ewf", "a\tb", "line breaks"},
        {"a Windows device", "NUL.img", 0, 8, "raw", "", "Windows device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartRequest r;
        r.unit = {"ZAV", "", "Generated disk", "67108864 bytes, 131072 sectors"};
        r.disk_sectors = 131072;
        r.name = c.name;
        r.lba = c.lba;
        r.count = c.count;
        r.format = c.format;
        r.case_fields.notes = c.notes;
        std::string error;
        EXPECT_FALSE(table.start(r, error));
        // start returns false for a program that cannot run as well, so only the text of the
        // reason shows that the intended check refused the request.
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
    }
    // The same with the whole disk, notes on lines of a raw image: past the
    // checks, to the start that cannot run.
    StartRequest ok;
    ok.disk_sectors = 131072;
    ok.name = "b.img";
    ok.count = 131072;
    ok.case_fields.notes = "line 1\nline 2";
    std::string error;
    // This fails too, but only because the program is not there. That the checks were passed is
    // seen from the reason, which mentions neither sectors nor line breaks.
    EXPECT_FALSE(table.start(ok, error));
    EXPECT_EQ(error.find("sectors"), std::string::npos) << error;
    EXPECT_EQ(error.find("line breaks"), std::string::npos) << error;
    fs::remove_all(dir);
}

}  // namespace
}  // namespace zavimage::serve
