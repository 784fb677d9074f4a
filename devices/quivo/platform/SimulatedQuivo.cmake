# The simulated Quivo sensor: the sensor's side of the Quivo protocol at the
# transport seam, for the simulated USB bus and the tests.
add_library(ondara_quivo_sim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoSensor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoKinds.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoGas.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoPrecise.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoDropColor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoPhotogate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoRadioactivity.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoRotary.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoStirling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoSound.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoStandard.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoSimple.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoSpecial.cpp
)
target_include_directories(ondara_quivo_sim PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondara_quivo_sim PUBLIC Threads::Threads)
# Each simulated kind keeps the sensor's message codes file-local under the
# same names: its files compile one by one.
set_target_properties(ondara_quivo_sim PROPERTIES UNITY_BUILD OFF)

# Simulated sensors on the simulated Quivo USB bus, ticked by a thread of their own.
add_library(ondara_quivo_simbus STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoSensors.cpp
)
target_include_directories(ondara_quivo_simbus PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondara_quivo_simbus PUBLIC ondara_quivo_sim ondara_quivo_usb Threads::Threads)

# A Bluetooth LE central over simulated Quivo sensors, in place of a platform stack.
add_library(ondara_quivo_blesim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedBleCentral.cpp
)
target_include_directories(ondara_quivo_blesim PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondara_quivo_blesim PUBLIC ondara_quivo_sim Threads::Threads PRIVATE ondara_quivo_usb)
