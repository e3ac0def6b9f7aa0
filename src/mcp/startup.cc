#include "mcp/startup.h"

namespace tessgate::mcp {

void startup() {}

}  // namespace tessgate::mcp
