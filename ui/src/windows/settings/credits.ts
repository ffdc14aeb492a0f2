import apacheText from '../licences/apache-2.0.txt?raw';
import mitText from '../licences/mit-nsfwjs.txt?raw';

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
    // The feature model shipped for aiCosine is converted at build time from
    // the trained MobileNetV2 that the npm package nsfwjs carries.
    name: 'MobileNetV2（nsfwjs 4.4.0 の学習済み重み）',
    licence: 'MIT License',
    usedBy: 'aiCosine',
    attribution: 'Copyright (c) 2019 Infinite Red, Inc.',
    sources: ['https://github.com/infinitered/nsfwjs'],
    licenceText: mitText,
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
