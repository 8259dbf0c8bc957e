# The layout engine and renderer on arbitrary view trees: no crash, no hang, whatever the
# lengths, spacings, scales and texts.
tessary_fuzz(render_layout SOURCES ${CMAKE_SOURCE_DIR}/fuzz/render_layout.cpp LIBS tessary_widget_render)
