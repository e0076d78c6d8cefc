# Java for the whole build: the JDK, the schemas' Java classes, the classes the bridge looks
# up, and a function that compiles a set of our sources into a class directory. Each set is
# compiled once into its own directory; later sets put earlier ones on their class path.

set(KELVANE_JDK /usr/lib/jvm/java-17-openjdk-amd64)
set(KELVANE_JAVA ${KELVANE_JDK}/bin/java)
set(KELVANE_JAVAC ${KELVANE_JDK}/bin/javac)
set(KELVANE_PROTOBUF_JAR /usr/share/java/protobuf.jar)
set(KELVANE_JAVA_OUT ${CMAKE_BINARY_DIR}/java)
# javac runs once per class set, a JVM too short-lived for the optimising JIT and the parallel
# collector to pay back their threads: with the first-tier JIT and the serial collector the
# schemas' classes take less than half the CPU time, and the classes are the same.
set(KELVANE_JAVAC_JVM_OPTIONS -J-XX:TieredStopAtLevel=1 -J-XX:+UseSerialGC)

# kelvane_java_classes(target OUTPUT dir SOURCES ... [CLASSPATH cp] [DEPENDS targets] [ALL])
# Compiles SOURCES into OUTPUT (emptied first) with every lint warning an error. A target of
# DEPENDS made by this function recompiles this one when its classes change.
function(kelvane_java_classes target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL" "OUTPUT;CLASSPATH" "SOURCES;DEPENDS")
  if(NOT arg_OUTPUT OR NOT arg_SOURCES)
    message(FATAL_ERROR "kelvane_java_classes(${target}) needs OUTPUT and SOURCES")
  endif()
  set(stamp ${arg_OUTPUT}.stamp)
  set(classpath)
  if(arg_CLASSPATH)
    set(classpath -cp ${arg_CLASSPATH})
  endif()
  set(depends ${arg_SOURCES})
  foreach(dependency ${arg_DEPENDS})
    list(APPEND depends ${dependency})
    get_target_property(dependency_stamp ${dependency} KELVANE_JAVA_STAMP)
    if(dependency_stamp)
      list(APPEND depends ${dependency_stamp})
    endif()
  endforeach()
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${arg_OUTPUT}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${arg_OUTPUT}
    COMMAND ${KELVANE_JAVAC} ${KELVANE_JAVAC_JVM_OPTIONS}
            -encoding UTF-8 -Xlint:all,-serial,-rawtypes -Werror
            -d ${arg_OUTPUT} ${classpath} ${arg_SOURCES}
    COMMAND ${CMAKE_COMMAND} -E touch ${stamp}
    DEPENDS ${depends}
    COMMENT "Compiling Java classes of ${target}"
    VERBATIM)
  set(all)
  if(arg_ALL)
    set(all ALL)
  endif()
  add_custom_target(${target} ${all} DEPENDS ${stamp})
  set_target_properties(${target} PROPERTIES KELVANE_JAVA_STAMP ${stamp}
                                             KELVANE_JAVA_CLASSES ${arg_OUTPUT})
endfunction()

# The schemas' Java classes: compiled once per schema change (they take half a minute). Not
# linted: the code is generated.
set(KELVANE_PROTO_CLASSES ${KELVANE_JAVA_OUT}/proto-classes)
set(proto_java_sources ${KELVANE_JAVA_OUT}/proto-java)
set(proto_stamp ${KELVANE_PROTO_CLASSES}.stamp)
list(JOIN KELVANE_PROTOS " " protos_text)
list(JOIN KELVANE_JAVAC_JVM_OPTIONS " " javac_options_text)
add_custom_command(
  OUTPUT ${proto_stamp}
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${proto_java_sources} ${KELVANE_PROTO_CLASSES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${proto_java_sources} ${KELVANE_PROTO_CLASSES}
  # protoc warns about the schemas' naming on every run; its output matters only on failure.
  COMMAND sh -c "out=$($<TARGET_FILE:protobuf::protoc> --java_out=${proto_java_sources} -I ${CMAKE_SOURCE_DIR}/interface ${protos_text} 2>&1) || { echo \"$out\"; exit 1; }"
  COMMAND sh -c "out=$(${KELVANE_JAVAC} ${javac_options_text} -nowarn -encoding UTF-8 -d ${KELVANE_PROTO_CLASSES} -cp ${KELVANE_PROTOBUF_JAR} $(find ${proto_java_sources} -name '*.java') 2>&1) || { echo \"$out\"; exit 1; }"
  COMMAND ${CMAKE_COMMAND} -E touch ${proto_stamp}
  DEPENDS ${KELVANE_PROTOS}
  COMMENT "Compiling the schemas' Java classes"
  VERBATIM)
add_custom_target(kelvane_proto_java DEPENDS ${proto_stamp})
set_target_properties(kelvane_proto_java PROPERTIES KELVANE_JAVA_STAMP ${proto_stamp}
                                                    KELVANE_JAVA_CLASSES ${KELVANE_PROTO_CLASSES})

# The Java classes that the library looks up or that Java code calls it through, and the
# stand-in cluster's Java face. Their sources live with the bridge's tests.
set(KELVANE_BRIDGE_JAVA_DIR ${CMAKE_SOURCE_DIR}/cpp/test/jni/java)
set(KELVANE_BRIDGE_JAVA_SOURCES
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/client/JniAdapterBridge.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/client/JniCallback.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/foundation/PosixErrorException.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/foundation/buffer/BufferPool.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/foundation/buffer/ReusableBuffer.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/bridge/Bridge.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/bridge/NativeCrc.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/bridge/NativeMD5.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/bridge/CpuPinning.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/bridge/DirectIoFile.java
    ${KELVANE_BRIDGE_JAVA_DIR}/com/kelvane/testing/StandinCluster.java)
set(KELVANE_BRIDGE_CLASSES ${KELVANE_JAVA_OUT}/bridge-classes)
kelvane_java_classes(kelvane_bridge_java
  OUTPUT ${KELVANE_BRIDGE_CLASSES}
  SOURCES ${KELVANE_BRIDGE_JAVA_SOURCES}
  CLASSPATH ${KELVANE_PROTO_CLASSES}:${KELVANE_PROTOBUF_JAR}
  DEPENDS kelvane_proto_java)
