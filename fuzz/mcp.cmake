# The agent bridge reads two kinds of outside input: JSON-RPC lines from the MCP client and
# reply lines from the desktop application.
tessary_fuzz(mcp_handle SOURCES ${CMAKE_SOURCE_DIR}/fuzz/mcp_handle.cpp LIBS tessary_mcp_core)
tessary_fuzz(mcp_host_reply SOURCES ${CMAKE_SOURCE_DIR}/fuzz/mcp_host_reply.cpp LIBS tessary_mcp_core)
