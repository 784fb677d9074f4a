# The unity groups of the test programs' sources (ONDARA_TEST_UNITY): no two
# sources of a group define the same file-local name. Written by
# scripts/test-unity-groups.py; run it again after adding a test source.
# A source in no group compiles alone.
set_source_files_properties(
  app/CatalogueCommandsTest.cpp
  app/DataFileCommandsTest.cpp
  app/EngineTest.cpp
  app/LiveRoadTest.cpp
  app/OriginPolicyTest.cpp
  app/ProjectCommandsTest.cpp
  app/VirtualChannelCommandsTest.cpp
  app/RequestTest.cpp
  PROPERTIES UNITY_GROUP app_tests_1)
set_source_files_properties(
  app/SensorCommandsTest.cpp
  app/UserCommandsTest.cpp
  app/SettingsCommandTest.cpp
  app/DatasharingCommandsTest.cpp
  app/Tarvo4RoadTest.cpp
  app/SimulatedControlRoadTest.cpp
  app/TrekkoLinkRoadTest.cpp
  app/AlvexLinkRoadTest.cpp
  PROPERTIES UNITY_GROUP app_tests_2)
set_source_files_properties(
  app/QuivoOfflineCommandsTest.cpp
  app/UploadRoadTest.cpp
  app/UploadRoutesTest.cpp
  app/KvxRoutesTest.cpp
  app/LogCollectorTest.cpp
  app/SpreadsheetExportTest.cpp
  app/DocumentCommandsTest.cpp
  app/HallEffectUnitRoadTest.cpp
  PROPERTIES UNITY_GROUP app_tests_3)
set_source_files_properties(
  app/FunctionGeneratorRoadTest.cpp
  app/Tarvo4UnitsRoadTest.cpp
  app/WholeRoadTest.cpp
  app/AnalysisRoadTest.cpp
  app/DataSetCommandsTest.cpp
  app/UploadIdTest.cpp
  app/WebServerTest.cpp
  app/RequestTasksTest.cpp
  PROPERTIES UNITY_GROUP app_tests_4)
set_source_files_properties(
  app/CalculatedRoadTest.cpp
  app/XYRoadTest.cpp
  app/QuivoRoadTest.cpp
  app/QuivoKindsRoadTest.cpp
  app/WavriLink2RoadTest.cpp
  app/DatasharingRoadTest.cpp
  app/ManagerLifetimeTest.cpp
  PROPERTIES UNITY_GROUP app_tests_5)
set_source_files_properties(
  app/VisualCommandsTest.cpp
  app/QuivoEngineRoadTest.cpp
  app/QuivoBleRoadTest.cpp
  app/ExperimentRoadTest.cpp
  PROPERTIES UNITY_GROUP app_tests_6)
set_source_files_properties(
  common/CallGateTest.cpp
  common/CommandTest.cpp
  common/ConfigFileTest.cpp
  common/InputLimitsTest.cpp
  common/TextHelpersTest.cpp
  common/UnitTextTest.cpp
  common/ptreeExtensionTest.cpp
  PROPERTIES UNITY_GROUP common_tests_1)
set_source_files_properties(
  session/BackgroundJobTest.cpp
  session/TaskPoolTest.cpp
  session/FrontendMessageTest.cpp
  session/SessionConvertTest.cpp
  session/SessionAnalysisTest.cpp
  session/SessionDataSetsTest.cpp
  session/RecordedDataTest.cpp
  session/SessionBindingsTest.cpp
  PROPERTIES UNITY_GROUP session_tests_1)
set_source_files_properties(
  session/SessionMeasurementTest.cpp
  session/SessionProjectTest.cpp
  session/SessionTest.cpp
  session/SessionUserTest.cpp
  session/SessionExperimentsTest.cpp
  session/SessionDatasharingTest.cpp
  session/ShutdownTimerTest.cpp
  PROPERTIES UNITY_GROUP session_tests_2)
set_source_files_properties(
  store/CatalogueTest.cpp
  store/SQLiteDatabaseTest.cpp
  store/UsersTest.cpp
  store/ProjectsTest.cpp
  store/KvxExchangeTest.cpp
  store/SheetWriterTest.cpp
  store/ExchangeDocumentsTest.cpp
  PROPERTIES UNITY_GROUP store_tests_1)
set_source_files_properties(
  mathcore/AmplitudeSpectrumTest.cpp
  mathcore/CurveFitTest.cpp
  mathcore/DataSetDescriptorTest.cpp
  mathcore/JsonTextTest.cpp
  mathcore/ReferenceValuesTest.cpp
  mathcore/SamplePersistenceTest.cpp
  PROPERTIES UNITY_GROUP mathcore_tests_1)
set_source_files_properties(
  mathcore/AnalysisKernelsTest.cpp
  mathcore/BloodPressureTest.cpp
  PROPERTIES UNITY_GROUP mathcore_tests_2)
set_source_files_properties(
  mathcore/IndexSearchTest.cpp
  mathcore/ReducedFramesTest.cpp
  mathcore/SampleReadersTest.cpp
  mathcore/SampleStoreTest.cpp
  mathcore/StreamFramesTest.cpp
  PROPERTIES UNITY_GROUP mathcore_tests_5)
set_source_files_properties(
  core/DeviceTest.cpp
  core/GlobalDevicesManagerTest.cpp
  core/QxrChannelTest.cpp
  core/QxrSensorTest.cpp
  core/QxrValueCalculatorTest.cpp
  core/SensorTest.cpp
  core/T4ValueTest.cpp
  core/TriggerTest.cpp
  PROPERTIES UNITY_GROUP core_tests_1)
set_source_files_properties(
  core/T4SensorTest.cpp
  core/ZelPhysicsTest.cpp
  PROPERTIES UNITY_GROUP core_tests_2)
set_source_files_properties(
  database/DBFileTest.cpp
  database/DataPoolTest.cpp
  database/ExchangeTableTest.cpp
  database/SeparatedTextTest.cpp
  database/ProjectSettingsTest.cpp
  database/VisualElementBindingsTest.cpp
  database/VisualElementTest.cpp
  database/VirtualChannelsTest.cpp
  PROPERTIES UNITY_GROUP database_tests_1)
set_source_files_properties(
  database/ColumnTextTest.cpp
  database/FileDocumentsTest.cpp
  database/DBProjectFileTest.cpp
  PROPERTIES UNITY_GROUP database_tests_2)
set_source_files_properties(
  database/DiagramTest.cpp
  database/DigitalAnalogScaleTest.cpp
  database/OsziTest.cpp
  database/TableTest.cpp
  PROPERTIES UNITY_GROUP database_tests_3)
set_source_files_properties(
  core/containers/CalculatedChannelTest.cpp
  core/containers/ChannelTextTest.cpp
  core/containers/DeviceContainerTest.cpp
  core/containers/MeasurementManagerTest.cpp
  core/containers/ScopeSpectrumTest.cpp
  core/containers/SoftwareContainerTest.cpp
  PROPERTIES UNITY_GROUP containers_tests_1)
set_source_files_properties(
  devices/tarvo4/Tarvo4ProtParserTest.cpp
  devices/tarvo4/FTDIWrapperTest.cpp
  devices/tarvo4/RecordingOrderTest.cpp
  devices/tarvo4/SimulatedControlTest.cpp
  devices/tarvo4/USBT4AdapterTest.cpp
  devices/tarvo4/USBT4AlvexConnect2AdapterTest.cpp
  devices/tarvo4/USBT4TrekkoLinkAdapterTest.cpp
  devices/tarvo4/USBT4AlvexLinkAdapterTest.cpp
  PROPERTIES UNITY_GROUP tarvo4_tests_1)
set_source_files_properties(
  devices/tarvo4/InterfaceParsersTest.cpp
  devices/tarvo4/USBT4HallEffectUnitAdapterTest.cpp
  devices/tarvo4/USBDigiFGAdapterTest.cpp
  devices/tarvo4/USBZelvoDevicesControllerTest.cpp
  devices/tarvo4/USBDevicesManagerTest.cpp
  PROPERTIES UNITY_GROUP tarvo4_tests_2)
set_source_files_properties(
  devices/tarvo4/TCPT4WavriLink2AdapterTest.cpp
  devices/tarvo4/WaLi2DevicesTest.cpp
  PROPERTIES UNITY_GROUP tarvo4_tcp_tests_1)
set_source_files_properties(
  devices/quivo/SimulatedQuivoSensorTest.cpp
  devices/quivo/LibUSBWrapperTest.cpp
  devices/quivo/SimulatedQuivoUsbTest.cpp
  devices/quivo/BLEAdapterTest.cpp
  devices/quivo/QxrBleAdapterTest.cpp
  devices/quivo/QxrOfflineExperimentsTest.cpp
  devices/quivo/QxrBleRadioactivityAdapterTest.cpp
  devices/quivo/USBQXRStirlingEngineAdapterTest.cpp
  PROPERTIES UNITY_GROUP quivo_tests_1)
set_source_files_properties(
  devices/quivo/QxrBleSoundAdapterTest.cpp
  devices/quivo/QxrSpecialAdaptersTest.cpp
  devices/quivo/QxrDropColorAdaptersTest.cpp
  devices/quivo/USBQXRDevicesControllerTest.cpp
  devices/quivo/QxrPhotogateAdapterTest.cpp
  devices/quivo/BLEDevicesControllerTest.cpp
  devices/quivo/SimulatedBleCentralTest.cpp
  core/QxrBleDeviceTest.cpp
  PROPERTIES UNITY_GROUP quivo_tests_3)
set_source_files_properties(
  devices/quivo/QxrBleRotaryMotionAdapterTest.cpp
  sensors/quivo/TemperatureUnitTest.cpp
  sensors/quivo/DropCounterAndColorimeterUnitsTest.cpp
  sensors/quivo/DualPhotogateUnitTest.cpp
  sensors/quivo/StirlingEngineUnitTest.cpp
  sensors/quivo/PhotogateUnitTest.cpp
  PROPERTIES UNITY_GROUP quivo_tests_4)
set_source_files_properties(
  sensors/quivo/QuivoCalculatorsTest.cpp
  sensors/quivo/HighPrecisionAndLightUnitsTest.cpp
  sensors/quivo/RotaryAndRadioactivityUnitsTest.cpp
  sensors/quivo/StandardUnitsTest.cpp
  PROPERTIES UNITY_GROUP quivo_tests_6)
set_source_files_properties(
  sensors/quivo/VoltageAndAccelerationUnitsTest.cpp
  sensors/quivo/RecordedDataReadTest.cpp
  PROPERTIES UNITY_GROUP quivo_tests_8)
set_source_files_properties(
  devices/quivo/BlueZControllerTest.cpp
  devices/quivo/BlueZStandIn.cpp
  PROPERTIES UNITY_GROUP quivo_bluez_tests_2)
set_source_files_properties(
  net/BonjourTest.cpp
  net/AvahiDnsSdTest.cpp
  PROPERTIES UNITY_GROUP net_tests_1)
set_source_files_properties(
  net/TCPMessageTest.cpp
  net/TCPServerTest.cpp
  PROPERTIES UNITY_GROUP datasharing_tests_1)
set_source_files_properties(
  net/ExperimentHttpTest.cpp
  net/ExperimentAnswersTest.cpp
  net/ExperimentDownloaderTest.cpp
  net/UpdateCheckerTest.cpp
  PROPERTIES UNITY_GROUP experiment_client_tests_1)
set_source_files_properties(
  sensors/tarvo4/RegisteredUnits.cpp
  sensors/tarvo4/AlvexLinkUnitTest.cpp
  sensors/tarvo4/HallEffectUnitTest.cpp
  sensors/tarvo4/DigiFGUnitTest.cpp
  sensors/tarvo4/ForceUnitsTest.cpp
  sensors/tarvo4/PressureSevenBarUnitTest.cpp
  sensors/tarvo4/SoundLevelUnitTest.cpp
  sensors/tarvo4/DropCounterUnitTest.cpp
  PROPERTIES UNITY_GROUP t4sensors_tests_1)
set_source_files_properties(
  sensors/tarvo4/AccelerationUnitsTest.cpp
  sensors/tarvo4/CO2UnitsTest.cpp
  sensors/tarvo4/RadioactivityUnitTest.cpp
  sensors/tarvo4/MagneticFieldUnitTest.cpp
  sensors/tarvo4/ChemistryUnitsOnInterfaceTest.cpp
  sensors/tarvo4/PulseUnitsTest.cpp
  sensors/tarvo4/TimerCounterUnitTest.cpp
  sensors/tarvo4/HallEffectUnitCalculatorTest.cpp
  PROPERTIES UNITY_GROUP t4sensors_tests_2)
set_source_files_properties(
  sensors/tarvo4/MotionUnitTest.cpp
  sensors/tarvo4/EnergyUnitTest.cpp
  PROPERTIES UNITY_GROUP t4sensors_tests_3)
set_source_files_properties(
  sensors/tarvo4/ConductivityUnitsTest.cpp
  sensors/tarvo4/PHUnitsTest.cpp
  PROPERTIES UNITY_GROUP t4sensors_tests_7)
set_source_files_properties(
  sensors/tarvo4/PhysiologyUnitsTest.cpp
  sensors/tarvo4/WeatherUnitTest.cpp
  sensors/tarvo4/ColorimeterUnitTest.cpp
  PROPERTIES UNITY_GROUP t4sensors_tests_9)
