# The widget snapshot file is outside input to the widget extension.
if(TARGET tessary_widgets)
  tessary_fuzz(widget_snapshot SOURCES ${CMAKE_SOURCE_DIR}/fuzz/widget_snapshot.cpp LIBS tessary_widgets)
endif()
