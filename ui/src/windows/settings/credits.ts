import apacheText from '../licences/apache-2.0.txt?raw';
import bsdText from '../licences/bsd-3-clause-torchvision.txt?raw';

export interface ModelCredit {
  name: string;
  licence: string;
  usedBy: string;
  attribution: string;
  sources: string[];
  licenceText: string;
}

export const modelCredits: readonly ModelCredit[] = [
  {
    name: 'MobileNetV3-Small（torchvision 事前学習済み重み）',
    licence: 'BSD 3-Clause License',
    usedBy: 'aiCosine',
    attribution: 'Copyright (c) Soumith Chintala 2016, All rights reserved.',
    sources: ['https://github.com/pytorch/vision'],
    licenceText: bsdText,
  },
  {
    name: 'DINOv2-small（ViT-S/14、初回使用時に Hugging Face onnx-community/dinov2-small から取得）',
    licence: 'Apache License 2.0',
    usedBy: 'dinoV2SmallCosine',
    attribution: 'Copyright (c) Meta Platforms, Inc. and affiliates.',
    sources: ['https://github.com/facebookresearch/dinov2', 'https://huggingface.co/onnx-community/dinov2-small'],
    licenceText: apacheText,
  },
];
