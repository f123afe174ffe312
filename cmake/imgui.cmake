# Dear ImGui from the unpacked Debian source package named in the set-up file, as a static
# library with its SDL3 platform and OpenGL 3 renderer backends. Its headers are system headers
# and its own warnings are not ours to fix.
set(_imgui "${PELLORIN_IMGUI_DIR}")
if(NOT EXISTS "${_imgui}/imgui.cpp")
  message(FATAL_ERROR "Dear ImGui sources not found in '${_imgui}'; run scripts/setup.sh")
endif()
add_library(imgui STATIC
  ${_imgui}/imgui.cpp
  ${_imgui}/imgui_draw.cpp
  ${_imgui}/imgui_tables.cpp
  ${_imgui}/imgui_widgets.cpp
  ${_imgui}/imgui_demo.cpp
  ${_imgui}/backends/imgui_impl_sdl3.cpp
  ${_imgui}/backends/imgui_impl_opengl3.cpp)
target_include_directories(imgui SYSTEM PUBLIC ${_imgui} ${_imgui}/backends)
target_link_libraries(imgui PUBLIC SDL3::SDL3 OpenGL::GL ${CMAKE_DL_LIBS})
target_compile_options(imgui PRIVATE -w)
