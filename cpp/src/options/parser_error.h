// The user's message for an error of the option parser, shared by every option set that
// parses with it. Stateless and thread-safe.
#pragma once

#include <string>

#include <boost/program_options/errors.hpp>

namespace kelvane {

// Use it instead of the error's what(), which never returns for a value that itself looks
// like a placeholder of its message template. Outside text is only quoted.
std::string DescribeParserError(const boost::program_options::error& error);

}  // namespace kelvane
