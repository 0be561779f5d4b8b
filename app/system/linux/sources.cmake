# The Linux VPN-service layer: a client of tools/tunnel-service over its Unix socket.
target_sources(vz_system PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_service_client.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_service_extension_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_service_link.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_service_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_service_preferences.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tunnel_service_session.cpp
)
target_link_libraries(vz_system PUBLIC vz_core Threads::Threads)
