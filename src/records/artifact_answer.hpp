// The artifact server's answer to a list request: outside input, shown as a table of its
// artifacts or as the JSON the server sent.
#pragma once

#include <string>

// Shows the list the answer holds (a JSON array, or an object with the array under
// "artifacts"): as a table whose texts are shown escaped, with a closing line that counts them
// against the limit (above 0: the number asked for), or as the server's JSON. Returns 0, or -1
// after a message when the answer is no such list.
int artifact_list_show(const std::string& answer, bool as_json, int limit);
