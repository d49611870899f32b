// How a port is named: the forms a session's port name takes, and the
// setting that names the default session's port. One rule, used by the
// library's port and by the front ends that explain a failed open.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelvor {

inline constexpr char PORT_SETTING[] = "KELVOR_MCU_PORT";
// COM6's conventional name on POSIX systems.
inline constexpr char POSIX_DEFAULT_PORT[] = "/dev/ttyS5";

// The device path a port name stands for on POSIX systems: "COM6" and
// "\\.\COM6" stand for COM6's conventional path; any other name is itself.
[[nodiscard]] inline std::string PosixDevicePath(std::string_view name) {
  return name == "COM6" || name == "\\\\.\\COM6" ? std::string(POSIX_DEFAULT_PORT) : std::string(name);
}

inline constexpr char SOCKET_PORT_PREFIX[] = "socket://";
inline constexpr char RFC2217_PORT_PREFIX[] = "rfc2217://";
inline constexpr char AUTO_PORT[] = "auto";

enum class PortKind {
  Device,   // a local serial device: a path, or a COM name on Windows
  Socket,   // socket://HOST:PORT, the line's bytes over raw TCP
  Rfc2217,  // rfc2217://HOST:PORT, Telnet with the COM port control option
  Auto,     // auto or auto:GLOB, found by asking the candidates
  Invalid,  // looks like one of the above but is malformed; see `problem`
};

struct PortName {
  PortKind kind = PortKind::Device;
  std::string host;       // Socket, Rfc2217: a DNS name or an address (IPv6 without brackets)
  uint16_t tcp_port = 0;  // Socket, Rfc2217
  std::string glob;       // Auto: the pattern after "auto:"; empty for plain "auto"
  std::string problem;    // Invalid: why, as a sentence fragment
};

namespace port_name_detail {

constexpr bool IsDecimal(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// What the system's address parser reads as a number: decimal (octal with a
// leading 0) or 0x followed by hexadecimal digits.
constexpr bool IsNumberLabel(std::string_view label) {
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex) return false;
    }
    return true;
  }
  return IsDecimal(label);
}

}  // namespace port_name_detail

// Whether every dot-separated label of `host` is a number.
[[nodiscard]] constexpr bool IsNumericHost(std::string_view host) {
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    if (!port_name_detail::IsNumberLabel(host.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Exactly four decimal parts 0 to 255, none with a leading zero.
[[nodiscard]] constexpr bool IsDottedQuad(std::string_view host) {
  int parts = 0;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot - start);
    if (++parts > 4 || !port_name_detail::IsDecimal(part) || part.size() > 3) return false;
    if (part.size() > 1 && part[0] == '0') return false;
    if (part.size() == 3 && part > "255") return false;
    if (dot == std::string_view::npos) return parts == 4;
    start = dot + 1;
  }
}

// What a port name means. Remote names are checked strictly, since they come
// from outside and end up in the resolver: the host is a DNS name (letters,
// digits, hyphens and dots, in labels of 1 to 63 characters), a dotted IPv4
// address or an IPv6 address in brackets; the port is decimal, 1 to 65535;
// nothing else (no user, path or query) is allowed. Anything else that has a
// scheme ("word://") is Invalid rather than taken for a file name.
//
// A host whose labels are all numbers (decimal, or hexadecimal with 0x) is an
// IPv4 address and must be written as exactly four decimal parts 0 to 255,
// without leading zeros: the resolver would take "1.2.3" for 1.2.0.3,
// "2130706433" for 127.0.0.1 and "010.0.0.1" (octal) for 8.0.0.1, so a typo
// would reach another host.
[[nodiscard]] inline PortName ParsePortName(std::string_view text) {
  PortName name;
  auto invalid = [&name](std::string why) {
    name.kind = PortKind::Invalid;
    name.problem = std::move(why);
    return name;
  };
  auto starts_with = [&text](std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  auto is_alnum = [&is_digit](char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };

  if (text == AUTO_PORT) {
    name.kind = PortKind::Auto;
    return name;
  }
  if (starts_with("auto:")) {
    name.glob = std::string(text.substr(5));
    if (name.glob.empty()) return invalid("auto: needs a pattern of port paths after the colon");
    name.kind = PortKind::Auto;
    return name;
  }

  std::string_view rest;
  if (starts_with(SOCKET_PORT_PREFIX)) {
    name.kind = PortKind::Socket;
    rest = text.substr(sizeof SOCKET_PORT_PREFIX - 1);
  } else if (starts_with(RFC2217_PORT_PREFIX)) {
    name.kind = PortKind::Rfc2217;
    rest = text.substr(sizeof RFC2217_PORT_PREFIX - 1);
  } else {
    const size_t scheme_end = text.find("://");
    if (scheme_end == std::string_view::npos || scheme_end == 0) return name;  // a device
    for (char c : text.substr(0, scheme_end)) {
      if (!is_alnum(c) && c != '+' && c != '-' && c != '.') return name;  // a path with "://" in it
    }
    return invalid("unknown scheme \"" + std::string(text.substr(0, scheme_end)) +
                   "\" (use socket://HOST:PORT or rfc2217://HOST:PORT)");
  }

  // HOST:PORT, the port after the last colon; an IPv6 address in brackets.
  const size_t colon = rest.rfind(':');
  if (colon == std::string_view::npos) return invalid("a remote port needs HOST:PORT");
  std::string_view host = rest.substr(0, colon);
  const std::string_view port = rest.substr(colon + 1);

  if (port.empty() || port.size() > 5) return invalid("the TCP port must be a number from 1 to 65535");
  uint32_t number = 0;
  for (char c : port) {
    if (!is_digit(c)) return invalid("the TCP port must be a number from 1 to 65535");
    number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (number == 0 || number > 65535) return invalid("the TCP port must be a number from 1 to 65535");

  if (!host.empty() && host.front() == '[') {
    if (host.size() < 4 || host.back() != ']') return invalid("an IPv6 address must be written [ADDRESS]");
    host = host.substr(1, host.size() - 2);
    bool has_colon = false;
    for (char c : host) {
      const bool hex = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      if (!hex && c != ':' && c != '.') return invalid("malformed IPv6 address");
      has_colon = has_colon || c == ':';
    }
    if (!has_colon || host.size() > 45) return invalid("malformed IPv6 address");
  } else {
    if (host.empty() || host.size() > 253) return invalid("the host name must have 1 to 253 characters");
    size_t label = 0;
    for (size_t i = 0; i <= host.size(); ++i) {
      if (i == host.size() || host[i] == '.') {
        if (label == 0 || label > 63) return invalid("malformed host name");
        if (host[i - 1] == '-' || host[i - label] == '-') return invalid("malformed host name");
        label = 0;
        continue;
      }
      if (!is_alnum(host[i]) && host[i] != '-') return invalid("malformed host name");
      ++label;
    }
    if (IsNumericHost(host) && !IsDottedQuad(host)) {
      return invalid("an IPv4 address must be four decimal numbers 0 to 255, such as 192.0.2.7");
    }
  }
  name.host = std::string(host);
  name.tcp_port = static_cast<uint16_t>(number);
  return name;
}

}  // namespace kelvor
