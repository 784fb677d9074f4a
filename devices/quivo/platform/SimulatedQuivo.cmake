# The simulated Quivo sensor: the sensor's side of the Quivo protocol at the
# transport seam, for the simulated USB bus and the tests.
add_library(ondara_quivo_sim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoSensor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoKinds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoSound.cpp
)
target_include_directories(ondara_quivo_sim PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondara_quivo_sim PUBLIC Threads::Threads)

# Simulated sensors on the simulated Quivo USB bus, ticked by a thread of their own.
add_library(ondara_quivo_simbus STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoSensors.cpp
)
target_include_directories(ondara_quivo_simbus PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondara_quivo_simbus PUBLIC ondara_quivo_sim ondara_quivo_usb Threads::Threads)
