# The flood's engine, shared by plinta-flood and its test (which the sanitizer
# builds compile without the benchmarks); its packets are plinta_mqtt_codec's.
set(PLINTA_FLOOD_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/CFloodTls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CFloodConnection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CFloodLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CFlood.cpp)
