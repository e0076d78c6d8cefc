# Generates the protobuf message classes of interface/ into the build tree, and with our own
# protoc plugin the service clients (<stem>.rpc.h/.rpc.cc) of every schema that declares a
# service. The clients call into the core, so their sources join kelvane_core
# (KELVANE_RPC_CLIENT_SOURCES).

# The plugin runs on the build machine during the build. It is built without the sanitizers of
# the tree: leaks in libprotoc must not fail a build, and fuzzer instrumentation has no use here.
add_executable(protoc-gen-kelvane-rpc ${CMAKE_SOURCE_DIR}/tools/protoc_gen_kelvane_rpc.cc)
set_target_properties(protoc-gen-kelvane-rpc PROPERTIES COMPILE_OPTIONS "" LINK_OPTIONS "")
target_link_libraries(protoc-gen-kelvane-rpc PRIVATE protobuf::libprotoc protobuf::libprotobuf)

# Services of the schemas that the library never calls: they get no client.
set(KELVANE_RPC_CLIENT_EXCLUDED
    kelvane.pbrpc.ServicePing
    kelvane.pbrpc.ConfigurationService
    kelvane.pbrpc.db.AutomationControl
    kelvane.registry.LabelService)
set(KELVANE_RPC_PLUGIN_OPTIONS)
foreach(service ${KELVANE_RPC_CLIENT_EXCLUDED})
  list(APPEND KELVANE_RPC_PLUGIN_OPTIONS --kelvane-rpc_opt=exclude=${service})
endforeach()

file(GLOB_RECURSE KELVANE_PROTOS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/interface/*.proto)
set(KELVANE_PROTO_OUT ${CMAKE_BINARY_DIR}/gen)
file(MAKE_DIRECTORY ${KELVANE_PROTO_OUT})
set(KELVANE_PROTO_SOURCES)
set(KELVANE_RPC_CLIENT_SOURCES)
foreach(proto ${KELVANE_PROTOS})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/interface ${proto})
  string(REGEX REPLACE "\\.proto$" "" stem ${rel})
  set(cc ${KELVANE_PROTO_OUT}/${stem}.pb.cc)
  set(h ${KELVANE_PROTO_OUT}/${stem}.pb.h)
  set(outputs ${cc} ${h})
  set(plugin_args)
  set(plugin_depends)
  # Whether the file declares a service decides at configure time which files get clients, so
  # editing a schema configures again.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${proto})
  file(STRINGS ${proto} services REGEX "^[ \t]*service[ \t]+[A-Za-z_]")
  if(services)
    list(APPEND outputs ${KELVANE_PROTO_OUT}/${stem}.rpc.cc ${KELVANE_PROTO_OUT}/${stem}.rpc.h)
    set(plugin_args --plugin=protoc-gen-kelvane-rpc=$<TARGET_FILE:protoc-gen-kelvane-rpc>
        --kelvane-rpc_out=${KELVANE_PROTO_OUT} ${KELVANE_RPC_PLUGIN_OPTIONS})
    set(plugin_depends protoc-gen-kelvane-rpc)
    list(APPEND KELVANE_RPC_CLIENT_SOURCES ${KELVANE_PROTO_OUT}/${stem}.rpc.cc)
  endif()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND protobuf::protoc --cpp_out=${KELVANE_PROTO_OUT} ${plugin_args}
            -I ${CMAKE_SOURCE_DIR}/interface ${proto}
    DEPENDS ${proto} ${KELVANE_PROTOS} ${plugin_depends}
    COMMENT "Generating ${rel}"
    VERBATIM)
  list(APPEND KELVANE_PROTO_SOURCES ${cc})
endforeach()
add_library(kelvane_proto STATIC ${KELVANE_PROTO_SOURCES})
target_include_directories(kelvane_proto PUBLIC ${KELVANE_PROTO_OUT})
target_link_libraries(kelvane_proto PUBLIC protobuf::libprotobuf)
target_compile_options(kelvane_proto PRIVATE -w)
set_target_properties(kelvane_proto PROPERTIES UNITY_BUILD OFF)
