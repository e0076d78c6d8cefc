# Generates the protobuf message classes of interface/ into the build tree.
file(GLOB_RECURSE KELVANE_PROTOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/interface/*.proto)
set(KELVANE_PROTO_OUT ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${KELVANE_PROTO_OUT})
set(KELVANE_PROTO_SOURCES)
foreach(proto ${KELVANE_PROTOS})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/interface ${proto})
  string(REGEX REPLACE "\\.proto$" "" stem ${rel})
  set(cc ${KELVANE_PROTO_OUT}/${stem}.pb.cc)
  set(h ${KELVANE_PROTO_OUT}/${stem}.pb.h)
  add_custom_command(
    OUTPUT ${cc} ${h}
    COMMAND protobuf::protoc --cpp_out=${KELVANE_PROTO_OUT} -I ${CMAKE_SOURCE_DIR}/interface ${proto}
    DEPENDS ${proto} ${KELVANE_PROTOS}
    COMMENT "Generating ${rel}"
    VERBATIM)
  list(APPEND KELVANE_PROTO_SOURCES ${cc})
endforeach()
add_library(kelvane_proto STATIC ${KELVANE_PROTO_SOURCES})
target_include_directories(kelvane_proto PUBLIC ${KELVANE_PROTO_OUT})
target_link_libraries(kelvane_proto PUBLIC protobuf::libprotobuf)
target_compile_options(kelvane_proto PRIVATE -w)
