#include "tests/pool-bridge/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace {

constexpr std::size_t MAX_HEAD_BYTES = 1 << 20;
constexpr std::size_t MAX_BODY_BYTES = 64 << 20;
constexpr std::size_t READ_CHUNK = 64 << 10;

bool same_name(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b,
                              [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 413: return "Content Too Large";
        case 418: return "I'm a teapot";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "";
    }
}

// Waits until `fd` is ready for `events`; false on a time-out or an error.
bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd entry{fd, events, 0};
    while (true) {
        const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

bool send_all(int fd, std::string_view data, std::chrono::milliseconds timeout) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            data.remove_prefix(static_cast<std::size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_for(fd, POLLOUT, timeout)) continue;
        return false;
    }
    return true;
}

// A connection's bytes: what has arrived and is not yet read as a request.
class Connection {
public:
    Connection(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}

    // Waits for the first byte of a request; false when none comes in time
    // or the client has closed.
    bool await_request(std::chrono::milliseconds idle) {
        if (!buffered_.empty()) return true;
        return wait_for(fd_, POLLIN, idle) && receive();
    }

    // The request head, up to and without the blank line; nullopt when the
    // connection ends, stalls or sends more than `limit` bytes first.
    std::optional<std::string> head(std::size_t limit) {
        std::size_t searched = 0;
        while (true) {
            const auto end = buffered_.find("\r\n\r\n", searched);
            if (end != std::string::npos) {
                std::string text = buffered_.substr(0, end);
                buffered_.erase(0, end + 4);
                return text;
            }
            if (buffered_.size() > limit) return std::nullopt;
            searched = buffered_.size() < 3 ? 0 : buffered_.size() - 3;
            if (!wait_for(fd_, POLLIN, timeout_) || !receive()) return std::nullopt;
        }
    }

    std::optional<std::string> body(std::size_t length) {
        while (buffered_.size() < length)
            if (!wait_for(fd_, POLLIN, timeout_) || !receive()) return std::nullopt;
        std::string text = buffered_.substr(0, length);
        buffered_.erase(0, length);
        return text;
    }

private:
    bool receive() {
        char chunk[READ_CHUNK];
        while (true) {
            const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
            if (got > 0) {
                buffered_.append(chunk, static_cast<std::size_t>(got));
                return true;
            }
            if (got < 0 && errno == EINTR) continue;
            return false;
        }
    }

    const int fd_;
    const std::chrono::milliseconds timeout_;
    std::string buffered_;
};

struct HeadError {
    int status;
    std::string_view message;
};

// The request line and headers; the body is read after.
std::expected<HttpRequest, HeadError> parse_head(std::string_view head) {
    HttpRequest request;
    std::size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const auto first_space = line.find(' ');
    const auto last_space = line.rfind(' ');
    if (first_space == std::string_view::npos || first_space == last_space)
        return std::unexpected(HeadError{400, "malformed request line"});
    request.method = line.substr(0, first_space);
    request.target = line.substr(first_space + 1, last_space - first_space - 1);
    request.version = line.substr(last_space + 1);
    if (request.target.empty() || request.target[0] != '/' || !request.version.starts_with("HTTP/1."))
        return std::unexpected(HeadError{400, "malformed request line"});
    request.path = decode_path(std::string_view(request.target).substr(0, request.target.find('?')));
    while (line_end != std::string_view::npos) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string_view field =
            head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
        const auto colon = field.find(':');
        const bool named = colon != 0 && colon != std::string_view::npos &&
                           field.substr(0, colon).find_first_of(" \t") == std::string_view::npos;
        if (!named) return std::unexpected(HeadError{400, "malformed header"});
        request.headers.emplace_back(field.substr(0, colon), trimmed(field.substr(colon + 1)));
    }
    return request;
}

// The body's length from Content-Length (0 without one).
std::expected<std::size_t, HeadError> body_length(const HttpRequest& request) {
    if (request.header("Transfer-Encoding")) return std::unexpected(HeadError{501, "only Content-Length bodies"});
    std::optional<std::size_t> length;
    for (const auto& [name, value] : request.headers) {
        if (!same_name(name, "Content-Length")) continue;
        std::size_t parsed = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        if (value.empty() || ec != std::errc() || end != value.data() + value.size() || (length && *length != parsed))
            return std::unexpected(HeadError{400, "malformed Content-Length"});
        length = parsed;
    }
    if (length.value_or(0) > MAX_BODY_BYTES) return std::unexpected(HeadError{413, "body too large"});
    return length.value_or(0);
}

bool client_keeps_alive(const HttpRequest& request) {
    const auto connection = request.header("Connection");
    if (connection && same_name(*connection, "close")) return false;
    if (request.version == "HTTP/1.0") return connection && same_name(*connection, "keep-alive");
    return true;
}

std::string response_head(const HttpResponse& response, bool closing) {
    std::string text = "HTTP/1.1 " + std::to_string(response.status) + " ";
    text += reason_phrase(response.status);
    text += "\r\n";
    for (const auto& [name, value] : response.headers) text += name + ": " + value + "\r\n";
    text += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (closing) text += "Connection: close\r\n";
    text += "\r\n";
    return text;
}

// The head and the body leave in two writes: without TCP_NODELAY, Nagle's
// rule then holds the body until the client acknowledges the head, some
// 40 ms when it delays its acknowledgements. That is the latency of a real
// pool that the tests are written against; --no-delay takes it away.
bool send_response(int fd, const HttpResponse& response, bool closing, std::chrono::milliseconds timeout) {
    return send_all(fd, response_head(response, closing), timeout) && send_all(fd, response.body, timeout);
}

HttpResponse plain_error(const HeadError& error) {
    HttpResponse response;
    response.status = error.status;
    response.set_content(std::string(error.message) + "\n", "text/plain");
    return response;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (same_name(key, name)) return value;
    return std::nullopt;
}

void HttpResponse::set_content(std::string content, std::string_view type) {
    body = std::move(content);
    std::erase_if(headers, [](const auto& header) { return same_name(header.first, "Content-Type"); });
    headers.emplace_back("Content-Type", type);
}

void HttpResponse::set_redirect(std::string_view location, int redirect_status) {
    status = redirect_status;
    std::erase_if(headers, [](const auto& header) { return same_name(header.first, "Location"); });
    headers.emplace_back("Location", location);
}

std::string decode_path(std::string_view path) {
    std::string decoded;
    decoded.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        unsigned value = 0;
        if (path[i] == '%' && i + 2 < path.size() &&
            std::from_chars(path.data() + i + 1, path.data() + i + 3, value, 16).ptr == path.data() + i + 3) {
            decoded += static_cast<char>(value);
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    return decoded;
}

HttpServer::HttpServer(HttpServerOptions options, HttpHandler handler)
    : options_(options), handler_(std::move(handler)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

HttpServer::~HttpServer() {
    for (const int fd : {listener_, wake_[0], wake_[1]})
        if (fd >= 0) ::close(fd);
}

std::expected<int, std::string> HttpServer::listen(std::uint16_t port) {
    if (wake_[0] < 0) return std::unexpected(std::string("cannot make the stop pipe"));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    // The address may be reused while old connections linger; SO_REUSEPORT
    // is left off, so a second bridge cannot split this one's connections.
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const std::string reason = std::strerror(errno);
        ::close(fd);
        return std::unexpected(reason);
    }
    listener_ = fd;
    return ntohs(address.sin_port);
}

void HttpServer::serve() {
    std::vector<std::thread> workers;
    for (std::size_t i = 0; i < options_.workers; ++i) workers.emplace_back([this] { work(); });
    accept_connections();
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void HttpServer::stop() {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    const char byte = 0;
    [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    for (const int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    queued_.notify_all();
}

void HttpServer::accept_connections() {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (true) {
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
        }
        if (::poll(watched, 2, -1) < 0 && errno != EINTR) return;
        if (watched[1].revents != 0) return;
        if ((watched[0].revents & POLLIN) == 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, or a connection reset while queued: try again shortly.
            if (errno != EINTR && errno != ECONNABORTED) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        if (options_.no_delay) {
            const int yes = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        }
        open_connection(fd);
    }
}

void HttpServer::open_connection(int fd) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) {
            ::close(fd);
            return;
        }
        connections_.insert(fd);
        waiting_.push_back(fd);
    }
    queued_.notify_one();
}

void HttpServer::close_connection(int fd) {
    std::lock_guard lock(mutex_);
    connections_.erase(fd);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

void HttpServer::work() {
    while (true) {
        int fd = -1;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty()) return;
            fd = waiting_.front();
            waiting_.pop_front();
            if (stopping_) {
                lock.unlock();
                close_connection(fd);
                continue;
            }
        }
        serve_connection(fd);
        close_connection(fd);
    }
}

void HttpServer::serve_connection(int fd) {
    Connection connection(fd, options_.io_timeout);
    for (std::size_t served = 1;; ++served) {
        if (!connection.await_request(options_.idle_timeout)) return;
        const auto head = connection.head(MAX_HEAD_BYTES);
        if (!head) return;
        auto request = parse_head(*head);
        const auto length = request ? body_length(*request) : std::unexpected(request.error());
        if (!length) {
            send_response(fd, plain_error(length.error()), true, options_.io_timeout);
            return;
        }
        const auto expect = request->header("Expect");
        if (expect && same_name(*expect, "100-continue") && *length > 0 &&
            !send_all(fd, "HTTP/1.1 100 Continue\r\n\r\n", options_.io_timeout))
            return;
        auto body = connection.body(*length);
        if (!body) return;
        request->body = std::move(*body);
        request->connection = fd;

        HttpResponse response;
        if (request->method == "POST") {
            handler_(*request, response);
        } else {
            response = plain_error({405, "only POST"});
            response.headers.emplace_back("Allow", "POST");
        }
        if (response.drop_connection) return;
        bool stopping = false;
        {
            std::lock_guard lock(mutex_);
            stopping = stopping_;
        }
        const bool closing = stopping || !client_keeps_alive(*request) || served >= options_.requests_per_connection;
        if (!send_response(fd, response, closing, options_.io_timeout) || closing) return;
    }
}
