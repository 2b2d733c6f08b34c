// The one translation unit that compiles toml++'s implementation. Everything else includes
// toml_library.h with TOML_HEADER_ONLY=0 (set by the pelk_toml target) and links this.
#define TOML_IMPLEMENTATION
#include "pelk_common/toml_library.h"
