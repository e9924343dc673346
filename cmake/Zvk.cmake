# Helpers shared by every folder of the project.

# zvk_library(<target> [LINKS <targets>...])
# One static library from the sources of the calling folder. Includes are
# written from src/ ("cad/dxf/DxfPairStreamReader.h").
function(zvk_library target)
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  # The header-only helpers of src/base are for every library.
  if(NOT target STREQUAL "zvk_base")
    list(APPEND ARG_LINKS zvk_base)
  endif()
  file(GLOB sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  set(cpp ${sources})
  list(FILTER cpp INCLUDE REGEX "\\.cpp$")
  set_property(GLOBAL APPEND PROPERTY ZVK_LIBRARIES ${target})
  if(cpp)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_LINKS})
  else()
    add_library(${target} INTERFACE ${sources})
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_LINKS})
  endif()
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zvk_precompile [[${target}]])")
endfunction()

# Environment every test runs in: offscreen widgets, our resources, no
# converter normalisation unless a test asks for it.
set(ZVK_TEST_ENV
    QT_QPA_PLATFORM=offscreen
    QTWEBENGINE_DISABLE_SANDBOX=1
    ZVK_SOURCE_DIR=${PROJECT_SOURCE_DIR}
    ZVK_BINARY_DIR=${PROJECT_BINARY_DIR}
    # Qt Test aborts a test function after 5 minutes by default; with every
    # core busy a heavy function may take longer without being stuck.
    QTEST_FUNCTION_TIMEOUT=1200000)

# A test's time limit only catches a hang: on a machine with every core busy
# tests run several times slower, so the limits given below are stretched.
set(ZVK_TEST_TIMEOUT_SCALE 3 CACHE STRING "Factor applied to every test's time limit")
function(zvk_scaled_timeout out seconds)
  math(EXPR scaled "${seconds} * ${ZVK_TEST_TIMEOUT_SCALE}")
  if(scaled GREATER 2400)
    set(scaled 2400)
  endif()
  set(${out} ${scaled} PARENT_SCOPE)
endfunction()

# zvk_test(<name> SOURCES <files>... [LINKS <targets>...] [TIMEOUT s])
# One Qt Test executable for one area, registered with CTest.
function(zvk_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LINKS" ${ARGN})
  add_executable(test_${name} ${ARG_SOURCES})
  target_link_libraries(test_${name} PRIVATE zvk_test_support Qt6::Test ${ARG_LINKS})
  # The code under test is built optimised in its libraries; the tests' own
  # files only drive it, and compile about a third faster at -Og (which the
  # shared -O2 headers still serve).
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(test_${name} PRIVATE -Og)
  endif()
  add_test(NAME ${name} COMMAND test_${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  zvk_scaled_timeout(limit ${ARG_TIMEOUT})
  set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ZVK_TEST_ENV}" TIMEOUT ${limit})
  cmake_language(EVAL CODE "cmake_language(DEFER CALL zvk_precompile [[test_${name}]])")
endfunction()

# Every CMakeLists.txt below a folder, in a stable order.
function(zvk_add_subfolders)
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  list(SORT lists)
  foreach(list_file ${lists})
    get_filename_component(dir ${list_file} DIRECTORY)
    # A folder whose parent has its own CMakeLists.txt is added by that parent.
    get_filename_component(parent ${dir} DIRECTORY)
    if(NOT parent STREQUAL CMAKE_CURRENT_SOURCE_DIR AND EXISTS ${parent}/CMakeLists.txt)
      continue()
    endif()
    file(RELATIVE_PATH rel ${CMAKE_CURRENT_SOURCE_DIR} ${dir})
    add_subdirectory(${rel})
  endforeach()
endfunction()

# Links a developer program (cadtool, benchmarks) with every library of src/.
# zvk_link_all(target [NO_UI]): NO_UI leaves out the libraries built on Qt Widgets or
# WebEngine, so that a command-line tool does not load the GUI stacks.
function(zvk_link_all target)
  cmake_parse_arguments(ARG "NO_UI" "" "" ${ARGN})
  get_property(libs GLOBAL PROPERTY ZVK_LIBRARIES)
  if(ARG_NO_UI)
    # A library that links a window library is one too: a tool linking it
    # would load the web engine at every start.
    set(dropped)
    set(changed TRUE)
    while(changed)
      set(changed FALSE)
      set(kept)
      foreach(lib IN LISTS libs)
        get_target_property(deps ${lib} LINK_LIBRARIES)
        set(ui FALSE)
        if("${deps}" MATCHES "Qt6::(Widgets|WebEngine)")
          set(ui TRUE)
        endif()
        foreach(dep IN LISTS dropped)
          if(dep IN_LIST deps)
            set(ui TRUE)
          endif()
        endforeach()
        if(ui)
          list(APPEND dropped ${lib})
          set(changed TRUE)
        else()
          list(APPEND kept ${lib})
        endif()
      endforeach()
      set(libs ${kept})
    endwhile()
  endif()
  target_link_libraries(${target} PRIVATE ${libs})
endfunction()

# Precompiled headers: the Qt headers nearly every file includes, parsed
# once per build instead of once per file. Two hosts carry them, one for Qt
# Core and one adding Qt Widgets (whose headers read QT_GUI_LIB and
# QT_WIDGETS_LIB, defined by every target on Widgets); every other target
# reuses the host that matches what it links. Qt Test's headers read each test
# folder's own macros (QT_TESTCASE_BUILDDIR), so a shared header cannot hold
# them and tests parse them themselves. ccache keeps the headers and the files
# built on them (see the compiler launcher in the top-level CMakeLists).
set(ZVK_PCH_CORE
    <QByteArray> <QDateTime> <QDir> <QFile> <QFileInfo> <QHash> <QJsonArray> <QJsonDocument> <QJsonObject>
    <QList> <QObject> <QPointer> <QRegularExpression> <QSet> <QString> <QStringList> <QTimer> <QVariant>
    <algorithm> <functional> <memory> <vector>)
set(ZVK_PCH_WIDGETS
    <QApplication> <QCheckBox> <QComboBox> <QDialog> <QFrame> <QHBoxLayout> <QLabel> <QLineEdit>
    <QMessageBox> <QPushButton> <QVBoxLayout> <QWidget>)
if(ZVK_PCH AND NOT ZVK_FUZZ)
  set(host_source ${PROJECT_BINARY_DIR}/zvk_pch_host.cpp)
  file(CONFIGURE OUTPUT ${host_source} CONTENT "// Carries the shared precompiled headers.\n")
  foreach(host core widgets)
    add_library(zvk_pch_${host} STATIC ${host_source})
    set_target_properties(zvk_pch_${host} PROPERTIES AUTOMOC OFF)
    set(headers ${ZVK_PCH_CORE})
    if(host STREQUAL "widgets")
      target_link_libraries(zvk_pch_${host} PRIVATE Qt6::Widgets)
      list(APPEND headers ${ZVK_PCH_WIDGETS})
    else()
      target_link_libraries(zvk_pch_${host} PRIVATE Qt6::Core)
    endif()
    list(TRANSFORM headers REPLACE "^(.+)$" "$<$<COMPILE_LANGUAGE:CXX>:\\1>")
    target_precompile_headers(zvk_pch_${host} PRIVATE ${headers})
  endforeach()
endif()

# Whether `target` compiles against Qt6::<module>: linked by the target itself
# or passed on by what it links (a private link of a library passes nothing).
function(zvk_links_qt target module out)
  get_target_property(queue ${target} LINK_LIBRARIES)
  if(NOT queue)
    set(queue)
  endif()
  set(seen)
  set(found FALSE)
  while(queue)
    list(POP_FRONT queue item)
    if(item STREQUAL "Qt6::${module}")
      set(found TRUE)
      break()
    endif()
    if(item MATCHES "^\\$<LINK_ONLY:" OR NOT TARGET "${item}" OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(links ${item} INTERFACE_LINK_LIBRARIES)
    if(links)
      list(APPEND queue ${links})
    endif()
  endwhile()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Gives `target` its unity batches and shared precompiled headers once its
# folder has added all its links (called deferred by zvk_library and
# zvk_test). Batches need three files or more to gain anything; the headers
# cost a target nothing, so every target on Qt gets them.
function(zvk_precompile target)
  if(NOT TARGET ${target})
    return()
  endif()
  # A folder's sweep (zvk_precompile_folder) meets targets already given theirs.
  get_target_property(done ${target} ZVK_PRECOMPILED)
  if(done)
    return()
  endif()
  set_target_properties(${target} PROPERTIES ZVK_PRECOMPILED TRUE)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(LENGTH sources count)
  if(count GREATER 2)
    zvk_unity(${target})
  endif()
  zvk_trim_moc(${target})
  if(NOT ZVK_PCH OR ZVK_FUZZ)
    return()
  endif()
  zvk_links_qt(${target} Core core)
  if(NOT core)
    return()
  endif()
  zvk_links_qt(${target} Widgets widgets)
  if(widgets)
    target_precompile_headers(${target} REUSE_FROM zvk_pch_widgets)
  else()
    target_precompile_headers(${target} REUSE_FROM zvk_pch_core)
  endif()
endfunction()

# moc's pass costs a target a scan of its files and the compile of a file
# gathering its moc output, which with nothing in it is mostly the loading of
# the shared header. A target with no class for moc runs no moc; one whose
# moc classes all sit in .cpp files (included as "x.moc") builds the gathering
# file without the shared header.
function(zvk_trim_moc target)
  get_target_property(automoc ${target} AUTOMOC)
  if(NOT automoc)
    return()
  endif()
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(in_headers FALSE)
  set(in_sources FALSE)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.(h|cpp)$" OR source MATCHES "^\\$<")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${source})
      set(source ${folder}/${source})
    endif()
    # moc also reads the headers named after a source file, listed or not.
    set(files ${source})
    if(source MATCHES "^(.*)\\.cpp$")
      list(APPEND files ${CMAKE_MATCH_1}.h ${CMAKE_MATCH_1}_p.h)
    endif()
    foreach(file IN LISTS files)
      if(NOT EXISTS ${file})
        continue()
      endif()
      file(STRINGS ${file} hits REGEX "Q_OBJECT|Q_GADGET|Q_NAMESPACE|Q_PLUGIN_METADATA" LIMIT_COUNT 1)
      if(hits AND file MATCHES "\\.h$")
        set(in_headers TRUE)
      elseif(hits)
        set(in_sources TRUE)
      endif()
    endforeach()
  endforeach()
  if(NOT in_headers AND NOT in_sources)
    set_target_properties(${target} PROPERTIES AUTOMOC OFF)
  elseif(NOT in_headers)
    get_target_property(binary ${target} BINARY_DIR)
    set_source_files_properties(${binary}/${target}_autogen/mocs_compilation.cpp TARGET_DIRECTORY ${target}
                                PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Unity builds: a target's files compiled in batches of ZVK_UNITY_BATCH, so
# the Qt headers are parsed once per batch. The files whose own names or
# macros would meet those of the others in a batch (unity_skips.py) are built
# on their own. A target sets UNITY_BUILD OFF to leave the batches altogether,
# and ZVK_UNITY_DIRECTIVES_LAST ON where a file's using-directive would make the
# names of the files after it ambiguous: such a file is batched only as the last
# of its batch (the rule costs most targets many batches, so it is asked for).
find_program(ZVK_PYTHON python3)
function(zvk_unity target)
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT ZVK_UNITY OR NOT ZVK_PYTHON OR unity STREQUAL "OFF")
    return()
  endif()
  get_target_property(folder ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  list(TRANSFORM sources PREPEND ${folder}/ REGEX "^[^/]")
  get_target_property(directives_last ${target} ZVK_UNITY_DIRECTIVES_LAST)
  set(options)
  if(directives_last)
    set(options --directives-last ${ZVK_UNITY_BATCH})
  endif()
  execute_process(COMMAND ${ZVK_PYTHON} ${PROJECT_SOURCE_DIR}/cmake/unity_skips.py ${options}
                          ${PROJECT_SOURCE_DIR} ${sources}
                  OUTPUT_VARIABLE skipped OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  if(skipped)
    string(REPLACE "\n" ";" skipped "${skipped}")
    set_source_files_properties(${skipped} DIRECTORY ${folder} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${ZVK_UNITY_BATCH})
endfunction()

# zvk_precompile_folder(): unity batches and shared headers for the programs
# of the calling folder and its subfolders (those not made by zvk_test), and
# the shared headers for its static libraries (the test and tool support).
function(zvk_precompile_folder)
  set(folders ${CMAKE_CURRENT_SOURCE_DIR})
  while(folders)
    list(POP_FRONT folders folder)
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target ${targets})
      get_target_property(type ${target} TYPE)
      if(type STREQUAL "STATIC_LIBRARY")
        # A support library's users each pull only the files they call; a
        # batch would pull its neighbours' dependencies into every link.
        get_target_property(unity ${target} UNITY_BUILD)
        if(NOT unity)
          set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
        endif()
        zvk_precompile(${target})
      elseif(type STREQUAL "EXECUTABLE")
        zvk_precompile(${target})
      endif()
    endforeach()
    get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${subfolders})
  endwhile()
endfunction()
