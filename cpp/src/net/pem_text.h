// PEM text helpers for certificate material that reached the client as text (configuration
// sections join a block's lines into one). Stateless; all functions are thread-safe.
#pragma once

#include <string>

namespace kelvane::rpc {

// A PEM block written on one line (BEGIN marker, body, END marker and nothing else) comes
// back as standard PEM: the BEGIN marker, the body in lines of 64 characters, the END marker,
// each but the last followed by "\n". Any other text is returned unchanged.
std::string NormalizePem(const std::string& text);

}  // namespace kelvane::rpc
