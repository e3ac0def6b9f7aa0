#include "base/diag.h"

int main() {
  tessgate::diag("Starting MCP server");
  return 0;
}
