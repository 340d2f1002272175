#include "src/pool/masked_url.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <curl/curl.h>

namespace {

constexpr std::string_view MASK = "***";

// libcurl's longest scheme; a longer one is no scheme, so a text's scan for
// "scheme:/" looks no further and stays linear.
constexpr std::size_t MAX_SCHEME = 40;

// Beyond this many places where a URL could begin, a text is masked from
// its first colon to its last '@' instead of read at each of them.
constexpr std::size_t MAX_READINGS = 64;

// The bytes of a password in a text; `to` is the '@' that ends it.
struct Span {
    std::size_t from, to;
};

// A password as one reading of a text finds it: anchored where the reading
// found its URL's login (libcurl parsed it there, or the URL's own colon
// was typed before an '@'), else the widest span the text allows; `start`
// is where the reading began.
struct Reading {
    Span password;
    bool anchored;
    std::size_t start = 0;
};

// The user and password exactly as they are written in the URL (not
// decoded): the text to find again in it.
struct Login {
    std::string user;
    std::optional<std::string> password;
};

struct UrlHandleFree {
    void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

std::optional<std::string> url_part(CURLU* handle, CURLUPart part) {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK) return std::nullopt;
    std::string copy(text);
    curl_free(text);
    return copy;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Where the first colon of a written login lies: ':' or "%3A" in either
// case, which the server decodes to the colon that ends the user.
struct Colon {
    std::size_t at, after;
};

std::optional<Colon> first_colon(std::string_view login) {
    for (std::size_t i = 0; i < login.size(); ++i) {
        if (login[i] == ':') return Colon{i, i + 1};
        if (login[i] == '%' && i + 2 < login.size() && login[i + 1] == '3' && (login[i + 2] | 0x20) == 'a')
            return Colon{i, i + 3};
    }
    return std::nullopt;
}

enum class Parse { refused, no_password, login };

// The URL read with the flags libcurl 7.88 itself reads CURLOPT_URL with: a
// URL without a scheme has one guessed (HTTP, unless its host names another)
// and any scheme is parsed, whether or not it may then be used. A user with
// an encoded colon and no password still sends one ("u%3Ap@h" is "u:p:").
Parse parse_login(std::string_view url, Login& login) {
    const std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
    if (!handle) return Parse::refused;
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) !=
        CURLUE_OK)
        return Parse::refused;
    std::string user = url_part(handle.get(), CURLUPART_USER).value_or("");
    std::optional<std::string> password = url_part(handle.get(), CURLUPART_PASSWORD);
    if (!password && !first_colon(user)) return Parse::no_password;
    login = {std::move(user), std::move(password)};
    return Parse::login;
}

// Where the part after "scheme:" and its slashes begins, or 0 when the URL
// does not begin that way.
std::size_t after_scheme_and_slashes(std::string_view url) {
    std::size_t i = 0;
    if (url.empty() || !is_alpha(url[0])) return 0;
    while (i < url.size() && is_scheme_char(url[i])) ++i;
    if (i >= url.size() || url[i] != ':' || i + 1 >= url.size() || url[i + 1] != '/') return 0;
    ++i;
    while (i < url.size() && url[i] == '/') ++i;
    return i;
}

// The login as libcurl read it opens the authority: after the scheme and
// its slashes, or at the very start when there is no "scheme:/" (then the
// scheme was guessed, and "http:u:p@h" is the user "http" with the
// password "u:p").
std::optional<Span> parsed_password(std::string_view url, const Login& login) {
    const std::size_t start = after_scheme_and_slashes(url);
    const std::string written = login.user + (login.password ? ":" + *login.password : "") + "@";
    if (!url.substr(start).starts_with(written)) return std::nullopt;
    const std::size_t at = start + written.size() - 1;
    const std::optional<Colon> colon = first_colon(url.substr(start, at - start));
    return Span{start + (colon ? colon->after : 0), at};
}

// From the first colon after the scheme (or from the whole user part when
// `whole_user`) to the last '@'.
std::optional<Span> span_to_last_at(std::string_view url, bool whole_user) {
    const std::size_t start = after_scheme_and_slashes(url);
    const std::size_t at = url.rfind('@');
    if (at == std::string_view::npos || at < start) return std::nullopt;
    const std::optional<Colon> colon = first_colon(url.substr(start, at - start));
    if (colon) return Span{start + colon->after, at};
    if (whole_user) return Span{start, at};
    return std::nullopt;
}

std::optional<Span> widest_password(std::string_view url) { return span_to_last_at(url, true); }

// What was typed as a password where libcurl reads no login: it ends the
// authority at a '/', '?' or '#' before the '@' ("http://u:#pw@h" is the
// host "u" and a fragment), yet a colon followed by an '@' is a password to
// whoever typed it.
std::optional<Span> typed_password(std::string_view url) { return span_to_last_at(url, false); }

std::optional<Reading> read_password(std::string_view url) {
    Login login;
    const Parse parse = parse_login(url, login);
    if (parse == Parse::no_password) {
        if (std::optional<Span> typed = typed_password(url)) return Reading{*typed, true};
        return std::nullopt;
    }
    if (parse == Parse::login)
        if (std::optional<Span> exact = parsed_password(url, login)) return Reading{*exact, true};
    // Unparsable, or a login not written where libcurl read it: mask the
    // widest reading.
    if (std::optional<Span> widest = widest_password(url)) return Reading{*widest, false};
    return std::nullopt;
}

bool may_begin_url(std::string_view text, std::size_t i) {
    if (i == 0) return true;
    const char before = text[i - 1];
    if (std::string_view(" \t\r\n'\"=,").find(before) != std::string_view::npos) return true;
    const bool alphanumeric = is_alpha(before) || (before >= '0' && before <= '9');
    return !alphanumeric && after_scheme_and_slashes(text.substr(i, MAX_SCHEME + 2)) != 0;
}

// The earliest start of an anchored reading other than `r` whose login ends
// where r's does: any such reading when `r` is a widest one, a later one when
// it is anchored too (read from further back, where no URL begins).
std::optional<std::size_t> anchored_start(const std::vector<Reading>& readings, const Reading& r) {
    std::optional<std::size_t> start;
    for (const Reading& other : readings)
        if (other.anchored && other.password.to == r.password.to && other.start != r.start &&
            (!r.anchored || other.start > r.start) && (!start || other.start < *start))
            start = other.start;
    return start;
}

// Where a login's '@' has an anchored reading, any other reading ending
// there keeps only what lies before that reading, up to its last '@' (the
// logins of other URLs): the anchored reading shows the user. All are
// merged in order.
std::vector<Span> merged(std::string_view text, const std::vector<Reading>& readings) {
    std::vector<Span> spans;
    for (const Reading& r : readings) {
        const std::optional<std::size_t> anchored = anchored_start(readings, r);
        if (!anchored) {
            spans.push_back(r.password);
            continue;
        }
        const std::size_t at = *anchored == 0 ? std::string_view::npos : text.rfind('@', *anchored - 1);
        if (at != std::string_view::npos && at >= r.password.from) spans.push_back({r.password.from, at});
    }
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    std::vector<Span> out;
    for (const Span& s : spans) {
        if (!out.empty() && s.from <= out.back().to)
            out.back().to = std::max(out.back().to, s.to);
        else
            out.push_back(s);
    }
    return out;
}

// Every password of the text, read from each place a URL could begin.
std::vector<Span> password_spans(std::string_view text) {
    const std::size_t last_at = text.rfind('@');
    if (last_at == std::string_view::npos) return {};
    std::vector<Reading> readings;
    std::size_t starts = 0;
    for (std::size_t i = 0; i < last_at; ++i) {
        if (!may_begin_url(text, i)) continue;
        if (++starts > MAX_READINGS) {
            const std::optional<Colon> colon = first_colon(text.substr(0, last_at));
            return {Span{colon ? colon->after : 0, last_at}};
        }
        if (std::optional<Reading> r = read_password(text.substr(i)))
            readings.push_back({{i + r->password.from, i + r->password.to}, r->anchored, i});
    }
    return merged(text, readings);
}

// An empty password inside the bytes shows as "***" too.
bool overlaps(const Span& s, std::size_t from, std::size_t to) { return s.from < to && s.to > from; }

std::string with_masks(std::string_view text, const std::vector<Span>& spans, std::size_t from, std::size_t to) {
    std::string shown;
    std::size_t at = from;
    for (const Span& s : spans) {
        if (!overlaps(s, from, to)) continue;
        const std::size_t begin = std::max(s.from, from);
        shown.append(text.substr(at, begin - at)).append(MASK);
        at = std::min(s.to, to);
    }
    return shown.append(text.substr(at, to - at));
}

}  // namespace

std::string masked_url(std::string_view url) {
    const std::optional<Reading> r = read_password(url);
    if (!r) return std::string(url);
    return with_masks(url, {r->password}, 0, url.size());
}

std::string without_passwords(std::string_view text) { return piece_without_passwords(text, 0, text.size()); }

std::string piece_without_passwords(std::string_view text, std::size_t from, std::size_t to) {
    to = std::min(to, text.size());
    from = std::min(from, to);
    return with_masks(text, password_spans(text), from, to);
}
