// Refused: no program folder includes another's.
#include "mcp/MCPServer.hpp"
