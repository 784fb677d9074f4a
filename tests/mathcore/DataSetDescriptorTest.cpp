/*
 * Checks DataSetDescriptor: the default sample rate derived from the x-unit code, what each
 * constructor stores, and copying. The nine-argument constructor takes its rate from
 * defaultSampleRate, while the twelve-argument one takes an explicit rate and two sensor-type
 * texts. Copy construction and assignment carry every field except the x buffer index, which is
 * reset to -1.
 */
#include "mathcore/DataSetDescriptor.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

using mathcore::DataSetDescriptor;

TEST(DataSetDescriptor, DefaultSampleRateIsOneSamplePerXUnit)
{
    // Codes 5 to 7 give 1, and each step down from 4 multiplies the rate by 1000.
    const struct {
        int xUnit;
        float rate;
    } cases[] = {
        {7, 1.0f}, {6, 1.0f}, {5, 1.0f}, {4, 1000.0f}, {3, 1e6f}, {2, 1e9f},
        {1, 1e12f},
    };
    for (const auto& c : cases) {
        const DataSetDescriptor descriptor(16, c.xUnit, 0, 0, -1, -1, -1, 1, 300);
        EXPECT_FLOAT_EQ(descriptor.getSampleRate(), c.rate) << "xUnit " << c.xUnit;
    }
    // Negative codes give an infinite rate rather than failing.
    EXPECT_TRUE(std::isinf(DataSetDescriptor::defaultSampleRate(-8)));
    EXPECT_TRUE(std::isinf(DataSetDescriptor::defaultSampleRate(INT_MIN)));
}

TEST(DataSetDescriptor, ConstructorsStoreCodesAndStartWithoutTexts)
{
    const DataSetDescriptor codes(16, 5, 2, 3, 101, 1, 4, 7, 300);
    EXPECT_EQ(codes.getUnit(), 16);
    EXPECT_EQ(codes.getXUnit(), 5);
    EXPECT_EQ(codes.getSensorChannelIndex(), 2);
    EXPECT_EQ(codes.getXSensorChannelIndex(), 3);
    EXPECT_EQ(codes.getNameTextId(), 101);
    EXPECT_EQ(codes.getSensorMode(), 1);
    EXPECT_EQ(codes.getXSensorMode(), 4);
    EXPECT_EQ(codes.getSensorType(), 7);
    EXPECT_EQ(codes.getXSensorType(), 300);
    EXPECT_EQ(codes.getXBufferIndex(), -1);
    for (const auto& text : {codes.getName(), codes.getXName(), codes.getSensorTypeText(),
                             codes.getXSensorTypeText(), codes.getUnitText(), codes.getXUnitText()})
        EXPECT_EQ(text, "");

    // The twelve-argument form puts the rate after the name text id and adds the two sensor-type
    // texts at the end.
    const DataSetDescriptor withRate(16, 4, 0, 0, -1, 50.0f, -1, -1, 1, 300, "Force", "Time");
    EXPECT_FLOAT_EQ(withRate.getSampleRate(), 50.0f);
    EXPECT_EQ(withRate.getSensorTypeText(), "Force");
    EXPECT_EQ(withRate.getXSensorTypeText(), "Time");
    EXPECT_EQ(withRate.getName(), "");

    const DataSetDescriptor empty;
    EXPECT_EQ(empty.getXBufferIndex(), -1);
    EXPECT_EQ(empty.getUnitText(), "");
}

TEST(DataSetDescriptor, CopyTakesEverythingButTheXBufferIndex)
{
    DataSetDescriptor original(16, 4, 2, 3, 101, 250.0f, 1, 2, 7, 300, "Voltage", "Time");
    original.setName("/t{101}");
    original.setXName("t");
    original.setUnitText("mV");
    original.setXUnitText("ms");
    original.setXBufferIndex(1);

    const DataSetDescriptor copy(original);
    DataSetDescriptor assigned;
    // Set to 0 first, so the check below shows that assignment resets the index instead of keeping
    // the target's value or taking the source's 1.
    assigned.setXBufferIndex(0);
    assigned = original;

    for (const DataSetDescriptor* d : {&copy, static_cast<const DataSetDescriptor*>(&assigned)}) {
        EXPECT_EQ(d->getXBufferIndex(), -1);
        EXPECT_EQ(d->getUnit(), 16);
        EXPECT_EQ(d->getXUnit(), 4);
        EXPECT_EQ(d->getSensorChannelIndex(), 2);
        EXPECT_EQ(d->getXSensorChannelIndex(), 3);
        EXPECT_EQ(d->getNameTextId(), 101);
        EXPECT_FLOAT_EQ(d->getSampleRate(), 250.0f);
        EXPECT_EQ(d->getSensorMode(), 1);
        EXPECT_EQ(d->getXSensorMode(), 2);
        EXPECT_EQ(d->getSensorType(), 7);
        EXPECT_EQ(d->getXSensorType(), 300);
        EXPECT_EQ(d->getName(), "/t{101}");
        EXPECT_EQ(d->getXName(), "t");
        EXPECT_EQ(d->getSensorTypeText(), "Voltage");
        EXPECT_EQ(d->getXSensorTypeText(), "Time");
        EXPECT_EQ(d->getUnitText(), "mV");
        EXPECT_EQ(d->getXUnitText(), "ms");
    }
    // Copying leaves the source's own index at 1.
    EXPECT_EQ(original.getXBufferIndex(), 1);
}
