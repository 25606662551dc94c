// The viewer's page: every file it uses, compiled into the tool and served by exact path.
#pragma once

#include <string_view>
#include <vector>

namespace vxtool {

struct Page {
  const char* path;  // "/", "/app.js", ...
  const char* type;  // its media type (all are UTF-8 text)
  std::string_view body;
};

// The page's files; the list is fixed at build time.
const std::vector<Page>& pages();

}  // namespace vxtool
