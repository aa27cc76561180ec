#include "serve/lab_server.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "serve/listen_socket.h"
#include "cli/multi_unit.h"
#include "serve/page_assets.h"
#include "platform/platform.h"
#include "serve/served_files.h"

namespace zavimage::serve {
namespace {

using Json = nlohmann::ordered_json;

// The page's own policy: its script and style come from here alone, it
// reaches only this server, and no other site may frame it.
constexpr const char* kPagePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
// The reports in --dir: their own inline style, no script at all.
constexpr const char* kFilePolicy = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";

// httplib hands each connection to one worker for as long as it stays open,
// and an event stream stays open as long as its page does. A fixed pool
// of a few workers is then held by a few pages, and nothing else is
// answered. This one starts a worker whenever a connection finds none
// idle, up to a bound that leaves kRequestWorkers beyond the most event
// streams served at once; past the bound connections wait their turn.
class GrowingPool : public httplib::TaskQueue {
public:
    explicit GrowingPool(size_t max_workers) : m_max(max_workers) {}
    ~GrowingPool() override = default;

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(m_mu);
        m_jobs.push_back(std::move(fn));
        if (m_idle >= m_jobs.size() || m_workers.size() >= m_max) {
            m_cv.notify_one();
            return;
        }
        try {
            m_workers.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            // No thread to be had now: the job waits for a worker that has one.
            m_cv.notify_one();
        }
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(m_mu);
            m_stop = true;
        }
        m_cv.notify_all();
        // Only this thread adds workers (from enqueue), so the list is final.
        for (std::thread& t : m_workers) t.join();
    }

private:
    void work() {
        std::unique_lock<std::mutex> lock(m_mu);
        for (;;) {
            ++m_idle;
            m_cv.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
            --m_idle;
            if (m_jobs.empty()) return;  // stopping, nothing left
            std::function<void()> fn = std::move(m_jobs.front());
            m_jobs.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    const size_t m_max;
    std::mutex m_mu;
    std::condition_variable m_cv;
    std::deque<std::function<void()>> m_jobs;  // guarded by m_mu
    std::vector<std::thread> m_workers;        // guarded by m_mu
    size_t m_idle = 0;                         // guarded by m_mu
    bool m_stop = false;                       // guarded by m_mu
};

// The one policy of a response: httplib adds its default headers to every
// response before the handler runs, and a second Content-Security-Policy
// would be enforced as well (the stricter of the two wins).
void set_policy(httplib::Response& res, const char* policy) {
    res.headers.erase("Content-Security-Policy");
    res.set_header("Content-Security-Policy", policy);
}

// A file as it is read, a piece at a time: memory stays at one piece
// however large the file (a log of a long acquisition can be gigabytes).
constexpr size_t kFilePiece = 256u << 10;

// Unpacks a gzip file piece by piece, member after member, up to its end or
// the first damage (a cut-off last member).
class Gunzip {
public:
    Gunzip() { m_ok = inflateInit2(&m_z, 15 + 16) == Z_OK; }
    ~Gunzip() {
        if (m_ok) inflateEnd(&m_z);
    }
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;
    // Appends the next piece of text; false once nothing more follows.
    bool next(std::ifstream& in, std::string& text) {
        if (!m_ok) return false;
        if (m_z.avail_in == 0) {
            in.read(m_in.data(), static_cast<std::streamsize>(m_in.size()));
            const auto n = static_cast<uInt>(in.gcount());
            if (n == 0) return false;
            m_z.next_in = reinterpret_cast<Bytef*>(m_in.data());
            m_z.avail_in = n;
        }
        do {
            m_z.next_out = reinterpret_cast<Bytef*>(m_out.data());
            m_z.avail_out = static_cast<uInt>(m_out.size());
            const int rc = inflate(&m_z, Z_NO_FLUSH);
            text.append(m_out.data(), m_out.size() - m_z.avail_out);
            if (rc == Z_STREAM_END) {
                if (inflateReset(&m_z) != Z_OK) return m_ok = false;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                return m_ok = false;
            }
        } while (m_z.avail_in > 0 && text.size() < m_out.size());
        return true;
    }

private:
    z_stream m_z{};
    bool m_ok = false;
    std::vector<char> m_in = std::vector<char>(kFilePiece), m_out = std::vector<char>(kFilePiece);
};

// Invalid UTF-8, which a unit's texts or a path could contain, is replaced instead of making
// dump() throw. The indent of -1 keeps the result on one line, which the event stream relies on.
std::string text_of(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

void reply_json(httplib::Response& res, int status, const Json& j) {
    res.status = status;
    res.set_content(text_of(j), "application/json; charset=utf-8");
}

void reply_error(httplib::Response& res, int status, const std::string& why) { reply_json(res, status, {{"error", why}}); }

// Header names are case-insensitive in HTTP, so they are lower-cased here and the guard can look
// them up by one spelling.
RequestView view_of(const httplib::Request& req) {
    RequestView v;
    v.method = req.method;
    v.path = req.path;
    for (const auto& [name, value] : req.headers) {
        std::string lower = name;
        // tolower() is undefined for negative values, so a char above 127 has to pass through
        // unsigned char first.
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        v.headers.emplace(lower, value);
    }
    return v;
}

// A JSON body or nullptr; the guard has checked the content type already.
Json body_of(const httplib::Request& req) {
    // With exceptions off, a syntax error yields a discarded value. That is not an object either,
    // so broken JSON, arrays and plain numbers all end up as null.
    Json j = Json::parse(req.body, nullptr, false);
    return j.is_object() ? j : Json(nullptr);
}

// A missing field and one of another type both read as an empty string, so callers treat empty as
// "not given". Numbers such as the sector count therefore have to arrive as JSON strings.
std::string string_field(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

LabServer::LabServer(const ListenAddress& listen, RequestGuard guard, std::filesystem::path dir,
                     AcquisitionTable& table, UnitWatch& units)
    : m_listen(listen), m_guard(std::move(guard)), m_dir(std::move(dir)), m_table(table), m_units(units),
      m_http(std::make_unique<httplib::Server>()) {
    m_http->new_task_queue = [] { return new GrowingPool(kMaxEventStreams + kRequestWorkers); };
    routes();
}

// Defined here because the header only forward-declares httplib::Server, and the unique_ptr needs
// the complete type to delete it.
LabServer::~LabServer() = default;

bool LabServer::bind(std::string& error) {
    // The library calls this back while it creates the socket, so it must be set before
    // bind_to_port().
    m_http->set_socket_options(set_listen_socket_options);
    if (!m_http->bind_to_port(m_listen.host, m_listen.port)) {
        error = "cannot listen on " + m_listen.text() + " (in use, or not an address of this machine)";
        return false;
    }
    return true;
}

void LabServer::run() { m_http->listen_after_bind(); }

void LabServer::stop() {
    // Set before the library is stopped, so that an open event stream ends at its next check. A
    // stream inside wait_for_change() gets there after at most about a second.
    m_stopping = true;
    m_http->stop();
}

std::string LabServer::state_json() {
    std::lock_guard<std::mutex> lock(m_state_mu);
    // Read before the state: a change meanwhile raises them again, and the
    // next call makes the state afresh.
    const uint64_t t = m_table.version(), u = m_units.version();
    if (!m_state.empty() && t == m_state_table && u == m_state_units) return m_state;
    Json units = Json::array();
    for (const ListedUnit& unit : m_units.units()) {
        units.push_back({{"index", unit.index},
                         {"key", encode_identity(unit.identity)},
                         {"zav_text1", unit.identity.zav_text1},
                         {"zav_text2", unit.identity.zav_text2},
                         {"source_text1", unit.identity.source_text1},
                         {"source_text2", unit.identity.source_text2},
                         {"sectors", announced_sectors(unit.identity) ? Json(*announced_sectors(unit.identity))
                                                                       : Json(nullptr)},
                         {"busy", m_table.unit_busy(unit.identity)}});
    }
    Json j;
    j["dir"] = utf8_of(m_dir);
    j["units"] = units;
    j["units_listed_at"] = m_units.listed_at_utc();
    j["units_error"] = m_units.error();
    j["acquisitions"] = m_table.snapshot();
    m_state = text_of(j);
    m_state_table = t;
    m_state_units = u;
    return m_state;
}

void LabServer::routes() {
    httplib::Server& s = *m_http;
    s.set_payload_max_length(1u << 20);
    // An idle kept-alive connection holds its worker until it times out: a
    // browser that loaded the page leaves several. Let them go after a
    // second (a new connection costs a browser little).
    s.set_keep_alive_timeout(1);
    s.set_default_headers({{"Content-Security-Policy", kPagePolicy},
                           {"X-Content-Type-Options", "nosniff"},
                           {"Referrer-Policy", "no-referrer"},
                           {"Cache-Control", "no-store"},
                           {"X-Frame-Options", "DENY"}});

    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Opening the address that serve printed: the token becomes a cookie
        // the browser sends back only to this server, and the address bar
        // loses it.
        if (req.method == "GET" && req.path == "/" && req.has_param("token") && m_guard.needs_token()) {
            if (!m_guard.token_matches(req.get_param_value("token"))) {
                res.status = 403;
                res.set_content("wrong token\n", "text/plain; charset=utf-8");
                return httplib::Server::HandlerResponse::Handled;
            }
            res.set_header("Set-Cookie", "zav_token=" + m_guard.token() + "; Path=/; HttpOnly; SameSite=Strict");
            res.set_redirect("/", 303);
            return httplib::Server::HandlerResponse::Handled;
        }
        const Verdict v = m_guard.check(view_of(req));
        if (v.allowed()) return httplib::Server::HandlerResponse::Unhandled;
        std::fprintf(stderr, "zavimage: serve: refused %s %s from %s: %s\n", req.method.c_str(), req.path.c_str(),
                     req.remote_addr.c_str(), v.reason.c_str());
        reply_error(res, v.status, v.reason);
        return httplib::Server::HandlerResponse::Handled;
    });

    for (const char* name : {"index.html", "app.js", "app.css"}) {
        const std::string path = std::string(name) == "index.html" ? "/" : "/" + std::string(name);
        const std::string type = path == "/" ? "text/html; charset=utf-8"
                                 : path == "/app.js" ? "text/javascript; charset=utf-8"
                                                     : "text/css; charset=utf-8";
        s.Get(path, [name, type](const httplib::Request&, httplib::Response& res) {
            const std::string_view a = page_asset(name);
            res.set_content(a.data(), a.size(), type.c_str());
        });
    }

    s.Get("/api/state", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(state_json(), "application/json; charset=utf-8");
    });

    // Server-sent events: the whole state whenever it changes, at most once a
    // second (the children report once a second; each event costs the
    // browser a repaint), and a comment every 15 s so that proxies and the
    // browser keep the stream open.
    s.Get("/api/events", [this](const httplib::Request& req, httplib::Response& res) {
        if (++m_streams > kMaxEventStreams) {
            --m_streams;
            std::fprintf(stderr, "zavimage: serve: refused an event stream from %s: %d are open already\n",
                         req.remote_addr.c_str(), kMaxEventStreams);
            res.set_header("Retry-After", "10");
            return reply_error(res, 503, "too many pages open (" + std::to_string(kMaxEventStreams) + ")");
        }
        struct Seen {
            uint64_t table = 0, units = 0;
            std::chrono::steady_clock::time_point last_sent{};
        };
        auto seen = std::make_shared<Seen>();
        res.set_header("X-Accel-Buffering", "no");
        res.set_chunked_content_provider(
            "text/event-stream",
            [this, seen](size_t, httplib::DataSink& sink) {
                if (m_stopping) return false;
                const auto now = std::chrono::steady_clock::now();
                const uint64_t t = m_table.wait_for_change(seen->table, std::chrono::milliseconds(1000));
                const uint64_t u = m_units.version();
                if (m_stopping || !sink.is_writable()) return false;
                std::string out;
                if (t != seen->table || u != seen->units) {
                    const auto due = seen->last_sent + std::chrono::seconds(1);
                    if (now < due) std::this_thread::sleep_for(due - now);
                    if (m_stopping) return false;
                    // What changed meanwhile is in this event; the next one
                    // follows if the versions moved on.
                    seen->table = t;
                    seen->units = u;
                    seen->last_sent = std::chrono::steady_clock::now();
                    out = "data: " + state_json() + "\n\n";
                } else if (now - seen->last_sent >= std::chrono::seconds(15)) {
                    seen->last_sent = now;
                    out = ": still here\n\n";
                }
                return out.empty() || sink.write(out.data(), out.size());
            },
            [this](bool) { --m_streams; });
    });

    s.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
        std::string why;
        const auto f = m_table.served_file(req.matches[1].str(), why);
        if (!f) {
            reply_error(res, why == "no such file" ? 404 : 403, why);
            return;
        }
        auto in = std::make_shared<std::ifstream>(f->path, std::ios::binary);
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(f->path, ec);
        if (!*in || ec) {
            reply_error(res, 404, "cannot be read");
            return;
        }
        set_policy(res, kFilePolicy);
        if (f->path.extension() == ".gz") {
            // The audit log is gzip, a member a second: served unpacked, as
            // the text zcat shows (a browser would stop after the first member).
            auto z = std::make_shared<Gunzip>();
            res.set_chunked_content_provider(f->content_type, [in, z](size_t, httplib::DataSink& sink) {
                std::string text;
                const bool more = z->next(*in, text);
                if (!text.empty() && !sink.write(text.data(), text.size())) return false;
                if (!more) sink.done();
                return true;
            });
            return;
        }
        auto piece = std::make_shared<std::vector<char>>(kFilePiece);
        res.set_content_provider(
            static_cast<size_t>(size), f->content_type,
            [in, piece](size_t offset, size_t length, httplib::DataSink& sink) {
                // A file that shrank meanwhile ends the answer short: the
                // client sees less than the length it was promised.
                if (static_cast<uintmax_t>(in->tellg()) != offset) in->seekg(static_cast<std::streamoff>(offset));
                in->read(piece->data(), static_cast<std::streamsize>(std::min(length, piece->size())));
                const auto n = static_cast<size_t>(in->gcount());
                return n > 0 && sink.write(piece->data(), n);
            });
    });

    s.Post("/api/refresh", [this](const httplib::Request&, httplib::Response& res) {
        m_units.refresh_now();
        m_table.scan();
        reply_json(res, 200, {{"ok", true}});
    });

    s.Post("/api/start", [this](const httplib::Request& req, httplib::Response& res) {
        const Json b = body_of(req);
        if (b.is_null()) return reply_error(res, 400, "the body is not a JSON object");
        const std::string key = string_field(b, "unit");
        std::optional<ListedUnit> unit;
        for (const ListedUnit& u : m_units.units())
            if (encode_identity(u.identity) == key) unit = u;
        if (!unit) return reply_error(res, 409, "that unit is not listed now; refresh the list");
        StartRequest r;
        r.unit_index = unit->index;
        r.unit = unit->identity;
        r.name = string_field(b, "name");
        const std::optional<int64_t> lba = parse_number(string_field(b, "lba").empty() ? "0" : string_field(b, "lba"));
        const std::optional<int64_t> count = parse_number(string_field(b, "count"));
        if (!lba || !count) return reply_error(res, 400, "first sector and sector count are whole numbers");
        r.lba = *lba;
        r.count = *count;
        r.disk_sectors = announced_sectors(unit->identity);
        r.format = string_field(b, "format").empty() ? "raw" : string_field(b, "format");
        // Without a list the command line's default; "none" only when asked for.
        if (!string_field(b, "hashes").empty()) r.hashes = string_field(b, "hashes");
        r.verify = b.value("verify", false);
        const Json c = b.contains("case") && b["case"].is_object() ? b["case"] : Json::object();
        r.case_fields = {string_field(c, "case_number"), string_field(c, "evidence"), string_field(c, "examiner"),
                         string_field(c, "description"), string_field(c, "notes")};
        std::string error;
        if (!m_table.start(r, error)) return reply_error(res, 409, error);
        reply_json(res, 200, {{"ok", true}, {"name", r.name}});
    });

    s.Post("/api/cancel", [this](const httplib::Request& req, httplib::Response& res) {
        const Json b = body_of(req);
        std::string error;
        const std::string name = string_field(b, "name");
        if (b.is_null() || !m_table.cancel(name, req.remote_addr, error)) return reply_error(res, 409, error);
        std::fprintf(stderr, "zavimage: serve: '%s' cancelled from the page by %s\n", name.c_str(),
                     req.remote_addr.c_str());
        reply_json(res, 200, {{"ok", true}});
    });

    s.Post("/api/resume", [this](const httplib::Request& req, httplib::Response& res) {
        const Json b = body_of(req);
        if (b.is_null()) return reply_error(res, 400, "the body is not a JSON object");
        const std::string name = string_field(b, "name");
        const auto identity = m_table.unit_of(name);
        if (!identity) return reply_error(res, 409, "no map names the unit of '" + name + "'");
        std::optional<ListedUnit> unit;
        for (const ListedUnit& u : m_units.units())
            if (u.identity == *identity) unit = u;
        if (!unit) return reply_error(res, 409, "the unit of '" + name + "' is not listed now");
        std::string error;
        if (!m_table.resume(name, unit->index, unit->identity, error)) return reply_error(res, 409, error);
        reply_json(res, 200, {{"ok", true}});
    });
}

}  // namespace zavimage::serve
