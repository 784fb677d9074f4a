# ondara_unity_skip(<folder> <sources...>): compiled alone in unity builds.
function(ondara_unity_skip folder)
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/${folder}/ OUTPUT_VARIABLE sources)
  set_source_files_properties(${sources} DIRECTORY ${PROJECT_SOURCE_DIR}/${folder}
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

ondara_unity_skip(mathcore BloodPressure.cpp CurveAnalysis.cpp CurveFit.cpp MultiChannelDataBuffer.cpp
  MultiChannelDataBufferReaders.cpp MultiChannelDataBufferOrdered.cpp MathCore.cpp)
ondara_unity_skip(store Projects.cpp)
ondara_unity_skip(core Trigger.cpp)
ondara_unity_skip(database Oszi.cpp Table.cpp DigitalAnalogScale.cpp SeparatedText.cpp)
ondara_unity_skip(core/containers ChannelText.cpp DataContainer.cpp)
ondara_unity_skip(devices/tarvo4 InterfaceParsers.cpp platform/SimulatedAlvexLink.cpp platform/SimulatedHallEffectUnit.cpp
  platform/SimulatedDigiFG.cpp)
ondara_unity_skip(session SessionImport.cpp SessionXY.cpp)
ondara_unity_skip(app RequestProject.cpp RequestSensor.cpp RequestVisual.cpp HostAddresses.cpp)
