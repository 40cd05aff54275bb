// A source that uses the HTTP library. Compiled as part of a service (with
// BK_SERVICE_LAYER) it must fail; see the Layering tests in CMakeLists.txt.
#include "http/router.h"

int main() { return 0; }
