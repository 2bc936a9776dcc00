// Runs curl. Request headers that carry secrets (bearer or access tokens) never appear on its
// command line, where any local user could read them, nor in any file: they reach curl on its
// standard input ("-H @-"). The request on the wire is the same.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "compat.hpp"

// args is the whole command, "curl" first. Every header of `headers` is sent with the request.
// "--globoff" is always added, so that brackets and braces of a URL read from an index or a
// server are sent as they are, never expanded into requests to other addresses. Every call has
// the connect and low-speed limits of transfer_stall_seconds(); a transfer given up on by them
// is reported naming the URL and the setting (curl's code 28). When output is given, curl's
// standard output is captured into it; otherwise it goes to ours. An answer read into memory
// (output given, no "-o") larger than kAnswerBytesMax is refused with a message: output is
// emptied and the code is 63, curl's own for it. Returns curl's exit code as bk_run_child gives
// it.
int curl_run(bk_argv args, const std::vector<std::string>& headers = {},
             std::string* output = nullptr);

// True when both URLs have the same scheme, host and port (a missing port counts as the
// scheme's usual one): a token configured for one server goes only to URLs of that origin.
bool curl_same_origin(std::string_view a, std::string_view b);
