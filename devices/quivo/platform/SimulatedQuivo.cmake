# The simulated Quivo sensor: the sensor's side of the Quivo protocol at the
# transport seam, for the simulated USB bus and the tests.
add_library(ondara_quivo_sim STATIC
  ${CMAKE_CURRENT_LIST_DIR}/SimulatedQuivoSensor.cpp
)
target_include_directories(ondara_quivo_sim PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ondara_quivo_sim PUBLIC Threads::Threads)
