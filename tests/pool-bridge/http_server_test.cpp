// The bridge's HTTP server, spoken to byte by byte over a raw socket.
#include "tests/pool-bridge/http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A server on a free port whose handler answers with what it was asked:
// "METHOD TARGET PATH|NAME=VALUE;...|BODY". A body "drop" drops the connection.
class Served {
public:
    explicit Served(HttpServerOptions options = {})
        : server_(options, [](const HttpRequest& request, HttpResponse& response) {
              if (request.body == "drop") {
                  response.drop_connection = true;
                  return;
              }
              std::string headers;
              for (const auto& [name, value] : request.headers) headers += name + "=" + value + ";";
              response.set_content(request.method + " " + request.target + " " + request.path + "|" + headers + "|" +
                                       request.body,
                                   "text/plain");
          }) {
        port_ = server_.listen(0).value();
        thread_ = std::thread([this] { server_.serve(); });
    }
    ~Served() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }

private:
    HttpServer server_;
    int port_ = 0;
    std::thread thread_;
};

class Client {
public:
    explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }
    void send(std::string_view bytes) const {
        ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // What arrives until `wait` passes without a byte or the server closes.
    std::string receive(std::chrono::milliseconds wait = 300ms) {
        std::string got;
        char chunk[4096];
        pollfd entry{fd_, POLLIN, 0};
        while (::poll(&entry, 1, static_cast<int>(wait.count())) > 0) {
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) {
                closed_ = true;
                break;
            }
            got.append(chunk, static_cast<std::size_t>(n));
        }
        return got;
    }
    bool closed() const { return closed_; }

private:
    int fd_;
    bool connected_ = false;
    bool closed_ = false;
};

std::string post(std::string_view target, std::string_view body, std::string_view extra_headers = "") {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n" + std::string(extra_headers) +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

std::string answer(std::string_view status_line, std::string_view body, bool closing = false) {
    return std::string(status_line) + "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n" + (closing ? "Connection: close\r\n" : "") + "\r\n" + std::string(body);
}

std::string echoed(std::string_view target, std::string_view path, std::string_view headers, std::string_view body,
                   bool closing = false) {
    return answer("HTTP/1.1 200 OK", "POST " + std::string(target) + " " + std::string(path) + "|" +
                                         std::string(headers) + "|" + std::string(body),
                  closing);
}

}  // namespace

TEST(HttpServer, AnswersEachRequestAsTheBytesSaidIt) {
    struct Case {
        const char* what;
        std::vector<std::string> writes;  // sent 50 ms apart
        std::string expected;
        bool closed;
    };
    const std::string one = post("/a", "first");
    const std::string two = post("/b", "second");
    const Case cases[] = {
        {"two requests in one write, answered in order",
         {one + two},
         echoed("/a", "/a", "Host=x;Content-Length=5;", "first") +
             echoed("/b", "/b", "Host=x;Content-Length=6;", "second"),
         false},
        {"a body that comes in pieces", {one.substr(0, 10), one.substr(10, 30), one.substr(40)},
         echoed("/a", "/a", "Host=x;Content-Length=5;", "first"), false},
        {"headers as sent, values trimmed, repeats kept",
         {post("/h", "", "X-A:  1 \r\nx-a: 2\r\n")},
         echoed("/h", "/h", "Host=x;X-A=1;x-a=2;Content-Length=0;", ""), false},
        {"the path decoded, the target as sent",
         {post("/a%2Fb%zz%4?q=%41", "")},
         echoed("/a%2Fb%zz%4?q=%41", "/a/b%zz%4", "Host=x;Content-Length=0;", ""), false},
        {"Expect: 100-continue",
         {post("/e", "body", "Expect: 100-continue\r\n")},
         "HTTP/1.1 100 Continue\r\n\r\n" +
             echoed("/e", "/e", "Host=x;Expect=100-continue;Content-Length=4;", "body"), false},
        {"Connection: close", {post("/c", "", "Connection: close\r\n")},
         echoed("/c", "/c", "Host=x;Connection=close;Content-Length=0;", "", true), true},
        {"HTTP/1.0 closes", {"POST /o HTTP/1.0\r\nContent-Length: 0\r\n\r\n"},
         echoed("/o", "/o", "Content-Length=0;", "", true), true},
        {"a dropped connection", {post("/d", "drop")}, "", true},
        {"not a POST", {"GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nAllow: POST\r\nContent-Length: 10\r\n\r\n"
         "only POST\n",
         false},
        {"a chunked body", {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
         answer("HTTP/1.1 501 Not Implemented", "only Content-Length bodies\n", true), true},
        {"a malformed request line", {"HELLO\r\n\r\n"},
         answer("HTTP/1.1 400 Bad Request", "malformed request line\n", true), true},
        {"a malformed Content-Length", {"POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\n"},
         answer("HTTP/1.1 400 Bad Request", "malformed Content-Length\n", true), true},
        {"a header without a name", {"POST / HTTP/1.1\r\n: x\r\n\r\n"},
         answer("HTTP/1.1 400 Bad Request", "malformed header\n", true), true},
    };
    Served served;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client client(served.port());
        ASSERT_TRUE(client.connected());
        for (std::size_t i = 0; i < c.writes.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(50ms);
            client.send(c.writes[i]);
        }
        EXPECT_EQ(client.receive(), c.expected);
        EXPECT_EQ(client.closed(), c.closed);
    }
}

TEST(HttpServer, ClosesAConnectionAfterItsRequestsOrWhenIdle) {
    Served served({.requests_per_connection = 2});
    Client client(served.port());
    client.send(post("/1", ""));
    EXPECT_EQ(client.receive(), echoed("/1", "/1", "Host=x;Content-Length=0;", ""));
    client.send(post("/2", ""));
    EXPECT_EQ(client.receive(), echoed("/2", "/2", "Host=x;Content-Length=0;", "", true));
    EXPECT_TRUE(client.closed());

    // Closed after its 200 ms, long before the default idle time-out of 5 s.
    Served impatient({.idle_timeout = 200ms});
    Client idle(impatient.port());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(idle.receive(4s), "");
    EXPECT_TRUE(idle.closed());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

// Each worker serves one connection at a time; the next waits its turn.
TEST(HttpServer, ConnectionsBeyondTheWorkersWait) {
    Served served({.workers = 1});
    auto first = std::make_unique<Client>(served.port());
    first->send(post("/1", ""));
    EXPECT_EQ(first->receive(), echoed("/1", "/1", "Host=x;Content-Length=0;", ""));
    Client second(served.port());
    second.send(post("/2", ""));
    EXPECT_EQ(second.receive(), "") << "the one worker holds the first connection";
    first.reset();
    EXPECT_EQ(second.receive(), echoed("/2", "/2", "Host=x;Content-Length=0;", ""));
}

TEST(HttpServer, StopEndsServingWithConnectionsOpen) {
    auto served = std::make_unique<Served>();
    Client idle(served->port());
    idle.send(post("/1", ""));
    idle.receive();
    Client half(served->port());
    half.send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
    const auto start = std::chrono::steady_clock::now();
    served.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "not after the 5 s a stalled request is given";
    EXPECT_EQ(idle.receive(), "");
    EXPECT_TRUE(idle.closed());
    EXPECT_EQ(half.receive(), "");
    EXPECT_TRUE(half.closed());
}

TEST(HttpServer, ListenNamesWhyAPortIsTaken) {
    Served served;
    HttpServer second({}, [](const HttpRequest&, HttpResponse&) {});
    const auto port = second.listen(static_cast<std::uint16_t>(served.port()));
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error(), "Address already in use");
}
