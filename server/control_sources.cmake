# Sources of the control channel and input injection, added to the server library.
set(VT_CONTROL_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/control_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_messages.cpp
  ${CMAKE_CURRENT_LIST_DIR}/message_fields.cpp
  ${CMAKE_CURRENT_LIST_DIR}/value_conversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/key_map.cpp
  ${CMAKE_CURRENT_LIST_DIR}/log_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/network_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gamepad_input.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ocr_loop.cpp
)
