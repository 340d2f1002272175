// The bridge's HTTP/1.1 server on 127.0.0.1: requests with Content-Length
// bodies (or none), kept-alive connections, a fixed pool of workers that
// each serve one connection at a time. It is ours rather than a library's
// so that the bundled bridge needs no C++ library of the build machine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string target;   // as sent: the path and the query
    std::string path;     // the target before '?', percent-decoded
    std::string version;  // "HTTP/1.1"
    HttpHeaders headers;  // in arrival order, the names as sent
    std::string body;
    int connection = -1;  // the connection's socket, for a handler that watches the client

    // The first header of that name, whatever its case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    HttpHeaders headers;  // Content-Length and Connection are the server's
    std::string body;
    bool drop_connection = false;  // closed without an answer

    void set_content(std::string content, std::string_view type);
    void set_redirect(std::string_view location, int redirect_status);
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct HttpServerOptions {
    std::size_t workers = 32;                  // connections served at once; more wait their turn
    std::size_t requests_per_connection = 1000;  // then the answer closes it
    std::chrono::milliseconds idle_timeout{5000};  // a kept-alive connection that sends nothing is closed
    std::chrono::milliseconds io_timeout{5000};    // a request or an answer that stalls this long is dropped
    bool no_delay = false;                     // TCP_NODELAY on every connection
};

class HttpServer {
public:
    HttpServer(HttpServerOptions options, HttpHandler handler);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on 127.0.0.1:`port` (0: a free port), the port never shared
    // with another listener: the port, or the system's reason.
    std::expected<int, std::string> listen(std::uint16_t port);

    // Serves the connections until stop(); returns once every worker ended.
    void serve();

    // Ends serve() promptly, from any thread, also before it began: open
    // connections are shut down, a handler's answer is then lost.
    void stop();

private:
    void accept_connections();
    void work();
    void serve_connection(int fd);
    void open_connection(int fd);
    void close_connection(int fd);

    const HttpServerOptions options_;
    const HttpHandler handler_;
    int listener_ = -1;
    int wake_[2] = {-1, -1};

    std::mutex mutex_;
    std::condition_variable queued_;
    std::deque<int> waiting_;    // accepted, not yet taken by a worker
    std::set<int> connections_;  // accepted and not closed: what stop() shuts down
    bool stopping_ = false;
};

// Percent-decodes a URL path ("%2F" → "/"); a '%' without two hex digits stays.
std::string decode_path(std::string_view path);
