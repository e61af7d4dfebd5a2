// Not present yet: the modules that own these bodies are not in this build. They do nothing.
#include "lib/entry_points.h"

namespace korvana {


}  // namespace korvana
